"""nbdkit-diskimage-plugin.so under nbdkit, checked with nbdinfo, nbdcopy,
qemu-img and fio: the same disk, block status and write semantics as
`dsktool serve`.

Each case runs `nbdkit -U - PLUGIN IMAGE ... --run COMMAND`, so that nbdkit
picks a private Unix socket, runs the client against it and stops.
"""

import json
import os
import subprocess
import unittest

import imagefile
import test_serve as h
import test_serve_extensions as x

PLUGIN = os.path.join(h.BUILD_DIR, "nbdkit", "nbdkit-diskimage-plugin.so") if h.BUILD_DIR else ""


def nbdkit(*args, run, cwd, check=True):
    """Runs nbdkit with the plugin in `cwd`; `run` is the client command (it
    sees the server's address in $uri)."""
    result = subprocess.run(["nbdkit", "-U", "-", PLUGIN, *args, "--run", run],
                            capture_output=True, timeout=300, cwd=cwd)
    if check and result.returncode != 0:
        raise AssertionError("nbdkit %s failed (%d): %s %s" % (
            " ".join(args), result.returncode, result.stdout.decode(errors="replace"),
            result.stderr.decode(errors="replace")))
    return result


class Plugin(h.ServeTestCase):
    def setUp(self):
        super().setUp()
        missing = h.tools_missing("nbdkit", "nbdinfo", "nbdcopy")
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        if not PLUGIN or not os.path.exists(PLUGIN):
            self.skipTest("the nbdkit plugin was not built")
        if not h.have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        self.raw = self.path("disk.raw")
        self.data = h.make_source(self.raw, x.STORED, seed=41) + bytes(x.SIZE - x.STORED_END)
        self.image = self.path("disk.img")
        h.pack_diff(self.raw, self.image, None, 8, 16, 32, flags=h.FLAG_WRITABLE)

    def test_read_only_disk_map_and_copies(self):
        out = self.path("copy.raw")
        qemu = self.path("qemu.raw")
        command = "nbdinfo --map --json $uri > %s && nbdcopy $uri %s" % (
            self.path("map.json"), out)
        if not h.tools_missing("qemu-img"):
            command += " && qemu-img convert -f raw -O raw $uri %s" % qemu
        command += " && nbdinfo --json $uri > %s" % self.path("info.json")
        nbdkit("-r", self.image, run=command, cwd=self.dir)
        with open(self.path("map.json")) as f:
            runs = [(e["offset"], e["length"], e["type"]) for e in json.load(f)]
        self.assertEqual(runs, x.DISK_MAP)
        with open(out, "rb") as f:
            self.assertTrue(f.read() == self.data)
        if os.path.exists(qemu):
            with open(qemu, "rb") as f:
                self.assertTrue(f.read() == self.data)
        with open(self.path("info.json")) as f:
            export = json.load(f)["exports"][0]
        self.assertEqual(export["export-size"], x.SIZE)
        self.assertTrue(export["is_read_only"])
        self.assertTrue(export["can_multi_conn"])

    def test_writes_zeroes_and_fio_verify(self):
        empty_raw, empty = self.path("empty.raw"), self.path("empty.img")
        open(empty_raw, "wb").close()
        h.pack_diff(empty_raw, empty, None, 8, 16, 32, flags=h.FLAG_WRITABLE)
        back = self.path("back.raw")
        nbdkit(empty, run="nbdcopy %s $uri && nbdcopy $uri %s" % (self.raw, back), cwd=self.dir)
        with open(back, "rb") as f:
            self.assertTrue(f.read() == self.data)
        # The zeros were not stored as data.
        self.assertLess(os.path.getsize(empty), x.STORED_END - (x.ZEROS_END - x.RANDOM_END)
                        + 64 * 1024)
        if not h.tools_missing("fio"):
            result = nbdkit(self.image, run=(
                "fio --name=verify --ioengine=nbd --uri=$uri --rw=randwrite --bs=4k "
                "--iodepth=8 --size=%d --offset_increment=%d --numjobs=4 "
                "--verify=crc32c --verify_fatal=1 --verify_state_save=0 --group_reporting"
                % (x.SIZE // 4, x.SIZE // 4)), cwd=self.dir, check=False)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn(b"err= 0", result.stdout)
        check = h.run([h.DSKTOOL, "check", self.image], check=False)
        self.assertIn(check.returncode, (0, 3), check.stdout + check.stderr)

    def test_rewrites_leave_no_dead_space_at_rest(self):
        # Two passes rewrite every stored block with the streams pack wrote;
        # nbdkit's stop closes the image, which packs it and cuts its file.
        before = os.path.getsize(self.image)
        copy = "nbdcopy --flush %s $uri" % self.raw
        nbdkit(self.image, "deflate=zlib:9", run=copy + " && " + copy, cwd=self.dir)
        self.assertLessEqual(os.path.getsize(self.image), 1.05 * before)
        back = self.path("back.raw")
        nbdkit("-r", self.image, run="nbdcopy $uri %s" % back, cwd=self.dir)
        with open(back, "rb") as f:
            self.assertTrue(f.read() == self.data)

    def test_deflate_parameter(self):
        empty_raw, empty = self.path("empty.raw"), self.path("empty.img")
        open(empty_raw, "wb").close()
        h.pack_diff(empty_raw, empty, None, 8, 16, 32, flags=h.FLAG_WRITABLE)
        nbdkit(empty, "deflate=zlib:9", run="nbdcopy %s $uri" % self.raw, cwd=self.dir)
        img = imagefile.Image(empty)
        bs = 8 * h.SECTOR
        packed = [imagefile.compress_block(self.data[i:i + bs])
                  for i in range(0, x.STORED_END, bs) if any(self.data[i:i + bs])]
        self.assertTrue([img.stored(b) for b in img.stored_blocks()] == packed)
        for bad in ("zlib:10", "lz4", "libdeflate:"):
            result = nbdkit(empty, "deflate=" + bad, run="true", cwd=self.dir, check=False)
            self.assertNotEqual(result.returncode, 0, bad)
            self.assertIn(b"deflate=", result.stderr)

    def text_region_states(self, image):
        """The states `dsktool map` gives the source's repetitive text (the
        stretch after its zeros), which deflates well."""
        runs = json.loads(h.run([h.DSKTOOL, "map", image, "--json"]).stdout)
        return {r["state"] for r in runs
                if r["start"] < x.STORED_END and r["start"] + r["length"] > x.ZEROS_END}

    def test_write_compression_parameter(self):
        """write_compression= is serve's --write-compression: fast stores
        written blocks raw (a server killed right after the flush leaves
        them so, still exact), level deflates them before each write is
        acknowledged; at a clean stop every block is the level's stream,
        whatever the choice; any other value stops nbdkit at start-up."""
        empty_raw = self.path("empty.raw")
        open(empty_raw, "wb").close()
        bs = 8 * h.SECTOR
        packed = [imagefile.compress_block(self.data[i:i + bs])
                  for i in range(0, x.STORED_END, bs) if any(self.data[i:i + bs])]
        pid = self.path("nbdkit.pid")
        copy = "nbdcopy --flush %s $uri" % self.raw
        for choice, states in (("fast", {"raw"}), ("level", {"compressed"})):
            with self.subTest(killed=choice):
                image = self.path("k-%s.img" % choice)
                h.pack_diff(empty_raw, image, None, 8, 16, 32, flags=h.FLAG_WRITABLE)
                # nbdkit's status tells the server's death or the client's,
                # whichever it saw first.
                nbdkit("-P", pid, image, "write_compression=" + choice,
                       run=copy + ' && kill -KILL "$(cat %s)"' % pid, cwd=self.dir, check=False)
                if choice == "level":
                    self.assertEqual(self.text_region_states(image), states)
                else:
                    self.assertLessEqual(states, self.text_region_states(image))
                # The blocks after the source's end were never written:
                # extract stops there.
                h.run([h.DSKTOOL, "extract", image, self.path("back.raw"), "-f"])
                with open(self.path("back.raw"), "rb") as f:
                    self.assertTrue(f.read() == self.data[:x.STORED_END])
        for choice in ("fast", "auto", "level", None):
            with self.subTest(stopped=choice):
                image = self.path("c-%s.img" % choice)
                h.pack_diff(empty_raw, image, None, 8, 16, 32, flags=h.FLAG_WRITABLE)
                nbdkit(image, "deflate=zlib:9",
                       *(["write_compression=" + choice] if choice else []),
                       run=copy, cwd=self.dir)
                img = imagefile.Image(image)
                self.assertTrue([img.stored(b) for b in img.stored_blocks()] == packed)
        for bad in ("", "Fast", "raw", "level,fast"):
            result = nbdkit(self.image, "write_compression=" + bad, run="true", cwd=self.dir,
                            check=False)
            self.assertNotEqual(result.returncode, 0, bad)
            self.assertIn(b"write_compression=%s: expected auto, level or fast" % bad.encode(),
                          result.stderr)

    def test_parents_and_refusals(self):
        changed = bytearray(self.data[:x.STORED_END])
        changed[:4096] = b"\x5a" * 4096
        child_raw, child = self.path("child.raw"), self.path("child.img")
        with open(child_raw, "wb") as f:
            f.write(changed)
        h.pack_diff(child_raw, child, self.image, 8, 16, 32)
        out = self.path("child.copy")
        nbdkit("-r", child, "parent=" + self.image, run="nbdcopy $uri %s" % out, cwd=self.dir)
        with open(out, "rb") as f:
            self.assertTrue(f.read() == bytes(changed) + self.data[x.STORED_END:])
        # Without its parent the difference image is not served.
        result = nbdkit("-r", child, run="nbdinfo $uri", cwd=self.dir, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"give its parent", result.stderr)
        # An image written by dsktool serve is in use.
        server = self.serve(self.image, "--writable")
        result = nbdkit(self.image, run="nbdinfo $uri", cwd=self.dir, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"in use", result.stderr)
        self.stop_clean(server)

    def test_a_bad_chain_stops_nbdkit_at_start_up(self):
        # Each refusal comes before nbdkit serves: the client never runs,
        # and nbdkit's own status and error say why.
        other_raw, other = self.path("other.raw"), self.path("other.img")
        with open(other_raw, "wb") as f:
            f.write(b"\x33" * 8192)
        h.pack_diff(other_raw, other, None, 8, 16, 32)
        child_raw, child = self.path("child.raw"), self.path("child.img")
        with open(child_raw, "wb") as f:
            f.write(b"\x5a" * 4096 + self.data[4096:x.STORED_END])
        h.pack_diff(child_raw, child, self.image, 8, 16, 32, flags=h.FLAG_WRITABLE)
        random_bin = self.path("random.bin")
        with open(random_bin, "wb") as f:
            f.write(os.urandom(4096))
        with static_server(self.dir) as base_url:
            cases = [
                ([random_bin], b"random.bin: the file is not a disk image (code 5)"),
                ([child, "parent=" + other], b"child.img with parent " + other.encode()),
                ([child], b"child.img is a difference image: give its parent with parent=P"),
                ([base_url + "/missing.img"], b"404"),
                ([child, "parent=" + base_url + "/missing.img"], b"404"),
            ]
            for args, reason in cases:
                ran = self.path("ran")
                result = nbdkit("-r", *args, run="touch " + ran, cwd=self.dir, check=False)
                self.assertNotEqual(result.returncode, 0, args)
                self.assertIn(reason, result.stderr, args)
                self.assertFalse(os.path.exists(ran), args)
            # The chain checked at start-up still serves, writable.
            out = self.path("child.copy")
            nbdkit(child, "parent=" + self.image, run="nbdcopy $uri %s && nbdinfo --json $uri > %s"
                   % (out, self.path("info.json")), cwd=self.dir)
            with open(self.path("info.json")) as f:
                self.assertFalse(json.load(f)["exports"][0]["is_read_only"])


class static_server:
    """A plain HTTP server of `root` on a free port of 127.0.0.1 (a missing
    file answers 404); the context value is its base URL."""

    def __init__(self, root):
        import functools
        import http.server
        handler = functools.partial(Quiet, directory=root)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)

    def __enter__(self):
        import threading
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def _quiet_handler():
    import http.server

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass
    return Handler


Quiet = _quiet_handler()


def setUpModule():
    h.skip_all_unless_dsktool()


if __name__ == "__main__":
    unittest.main()
