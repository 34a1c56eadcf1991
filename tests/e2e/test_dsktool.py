"""End-to-end tests of the dsktool command: info, verify, extract, pack and
flatten, run as processes on real files.

Images are made with dskpak and with `dsktool pack`; images are modified
after packing through the library with the write_sectors helper program
(tests/programs/write_sectors.cpp) or by editing the file's bytes with the
independent reader of imagefile.py.
"""

import hashlib
import json
import os
import unittest
import zlib

import imagefile
from harness import CANNOT_OPEN, FAILED, USAGE
from harness import ToolTest, mixed, noise, run, run_on_terminal

DSKTOOL = os.environ.get("DSKTOOL", "")
DSKPAK = os.environ.get("DSKPAK", "")
BUILD_DIR = os.environ.get("BUILD_DIR", "")

# 40 x 4 x 16 = 2560 sectors = 320 blocks of 8 sectors.
GEOMETRY = (40, 4, 16)
DISK_BYTES = 40 * 4 * 16 * 512


def helper(name):
    return os.path.join(BUILD_DIR, "tests", name)


def setUpModule():
    wanted = [("dsktool", DSKTOOL), ("dskpak", DSKPAK), ("write_sectors", helper("write_sectors"))]
    missing = [f"{n} ({p or 'not set'})" for n, p in wanted if not p or not os.access(p, os.X_OK)]
    if missing:
        print("SKIPPED-ALL: programs not built: " + ", ".join(missing), flush=True)
        raise unittest.SkipTest("programs not built")


def geometry_arg(geometry=GEOMETRY):
    return ",".join(str(n) for n in geometry)


def changed(data, blocks, seed, block_bytes=4096):
    """`data` with the listed blocks replaced by fresh noise."""
    out = bytearray(data)
    for i, b in enumerate(blocks):
        out[b * block_bytes:(b + 1) * block_bytes] = noise(block_bytes, seed=seed * 1000 + i)
    return bytes(out)


class DsktoolTest(ToolTest):
    def pack_dskpak(self, name, data, offset=0, geometry=GEOMETRY, prefix=b""):
        source = self.write(name + ".raw", prefix + data)
        image = self.path(name + ".img")
        result = run([DSKPAK, source, image, offset, *geometry])
        self.assertEqual(result.returncode, 0, result.stderr)
        return image

    def info(self, image, *parents):
        args = ["info", image, "--json"]
        for p in parents:
            args += ["--parent", p]
        return json.loads(self.ok(*args).stdout)

    def extract(self, image, *parents, extra=()):
        out = self.path("out-" + os.path.basename(image) + ".raw")
        args = ["extract", image, out, *extra]
        for p in parents:
            args += ["--parent", p]
        result = self.ok(*args)
        return self.read(out), result

    def verify(self, image, *parents):
        args = ["verify", image]
        for p in parents:
            args += ["--parent", p]
        return self.dsktool(*args)

    def write_sectors(self, image, first, data, *parents):
        data_file = self.write("sectors.bin", data)
        result = run([helper("write_sectors"), image, first, data_file, *parents])
        self.assertEqual(result.returncode, 0, result.stderr)

    def chain(self):
        """base <- child <- grandchild, each a few blocks different; returns
        the images and the raw disks they hold."""
        base_data = mixed(320, seed=11)
        child_data = changed(base_data, [0, 7, 100, 319], seed=1)
        grand_data = changed(child_data, [7, 8, 200], seed=2)
        base = self.pack("base", base_data, "--writable")
        child = self.pack("child", child_data, "--parent", base, "--writable")
        grand = self.pack("grand", grand_data, "--parent", child, "--parent", base)
        return (base, child, grand), (base_data, child_data, grand_data)


class ExtractTest(DsktoolTest):
    def test_reproduces_dskpak_sources(self):
        data = mixed(320, seed=5)
        cases = [
            ("whole", data, 0, b""),
            ("offset", data, 1000, noise(1000, seed=9)),
            ("offset_sector", data, 512, noise(512, seed=8)),
        ]
        for name, disk, offset, prefix in cases:
            with self.subTest(name):
                image = self.pack_dskpak(name, disk, offset=offset, prefix=prefix)
                out, result = self.extract(image)
                self.assertEqual(out, disk)
                self.assertEqual(result.stderr, b"")

    def test_short_tail_stops_with_warning(self):
        # 100.5 blocks of source: block 100 is half zero, blocks 101..319 absent.
        disk = mixed(101, seed=6)[:100 * 4096 + 2048]
        image = self.pack_dskpak("short", disk)
        out, result = self.extract(image)
        self.assertEqual(out, disk + bytes(2048))
        self.assertIn(b"warning: blocks 101 to 319", result.stderr)

    def test_standard_output_and_sparse_file(self):
        disk = mixed(320, seed=7)
        image = self.pack_dskpak("disk", disk)
        result = self.ok("extract", image, "-")
        self.assertEqual(result.stdout, disk)
        out = self.path("sparse.raw")
        self.ok("extract", image, out)
        self.assertEqual(self.read(out), disk)
        st = os.stat(out)
        # mixed() is one fifth zero blocks: they must be holes.
        self.assertLess(st.st_blocks * 512, st.st_size * 0.9)

    def test_trailing_zero_blocks_keep_the_file_length(self):
        disk = mixed(300, seed=4) + bytes(20 * 4096)
        image = self.pack_dskpak("zerotail", disk)
        out, _ = self.extract(image)
        self.assertEqual(out, disk)

    def test_through_two_level_chain(self):
        (base, child, grand), (base_data, child_data, grand_data) = self.chain()
        self.assertEqual(self.extract(grand, child, base)[0], grand_data)
        self.assertEqual(self.extract(child, base)[0], child_data)
        self.assertEqual(self.extract(base)[0], base_data)

    def test_full_blocks_includes_the_last_blocks_tail(self):
        geometry = (41, 3, 17)  # 2091 sectors: the last 8-sector block has 3 spare
        disk = mixed(262, seed=3)[:2091 * 512]
        image = self.pack_dskpak("odd", disk, geometry=geometry)
        self.assertEqual(self.extract(image)[0], disk)
        full, _ = self.extract(image, extra=["--full-blocks"])
        self.assertEqual(full, disk + bytes(5 * 512))

    def test_difference_image_without_its_parent_fails(self):
        (base, child, grand), _ = self.chain()
        for args in ([child], [grand, "--parent", child]):
            result = self.dsktool("extract", *args, self.path("x.raw"))
            self.assertEqual(result.returncode, CANNOT_OPEN)
            self.assertIn(b"is a difference image: give its parent with --parent", result.stderr)

    def test_truncated_image_fails_cleanly_everywhere(self):
        image = self.pack_dskpak("disk", mixed(320, seed=18))
        parsed = imagefile.Image(image)
        offset, _ = parsed.entries[200]
        with open(image, "r+b") as f:
            f.truncate(offset + 1)  # blocks 200 on point past the end
        result = self.verify(image)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"image {image}: block 200 cannot be read: a read was short".encode(), result.stdout)
        self.assertIn(b"(first unreadable block 200)", result.stdout)
        for args in (["extract", image, self.path("x.raw")], ["flatten", image, self.path("x.img")]):
            with self.subTest(args[0]):
                result = self.dsktool(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"cannot read {image}: ".encode(), result.stderr)
                self.assertIn(b"(code 9) at block 200", result.stderr)
                self.assertFalse(os.path.exists(args[2]))
        status = self.dsktool("check", image)
        self.assertEqual(status.returncode, 2)
        self.assertIn(b"block 200: stored at", status.stdout)

    def test_output_device_errors(self):
        image = self.pack_dskpak("disk", mixed(320, seed=17))
        if os.path.exists("/dev/full"):
            result = self.dsktool("extract", image, "/dev/full")
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"cannot write /dev/full: no space left on device (errno 28)", result.stderr)
            self.assertTrue(os.path.exists("/dev/full"))
        result = self.dsktool("flatten", image, "/dev/null")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot create /dev/null", result.stderr)
        self.assertTrue(os.path.exists("/dev/null"))

    def test_refuses_to_overwrite_an_input(self):
        (base, child, grand), _ = self.chain()
        link = self.path("link.img")
        os.symlink(base, link)
        before = self.read(base)
        for out in (grand, child, link):
            with self.subTest(out):
                result = self.dsktool("extract", grand, out, "--parent", child, "--parent", base)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"refusing to write", result.stderr)
        self.assertEqual(self.read(base), before)
        self.assertEqual(self.verify(grand, child, base).returncode, 0)


class VerifyTest(DsktoolTest):
    def test_intact_image_and_chain(self):
        image = self.pack_dskpak("disk", mixed(320, seed=1))
        result = self.verify(image)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.splitlines()[-1], b"verdict: intact")
        (base, child, grand), _ = self.chain()
        result = self.verify(grand, child, base)
        self.assertEqual(result.returncode, 0, result.stdout)
        lines = result.stdout.splitlines()
        self.assertIn(f"link {grand} -> {child}: ok".encode(), lines)
        self.assertIn(f"link {child} -> {base}: ok".encode(), lines)

    def test_absent_tail_is_accepted_and_said(self):
        image = self.pack_dskpak("short", mixed(50, seed=2))
        result = self.verify(image)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn(b"absent tail: blocks 50 to 319 absent, digest covers blocks 0 to 49",
                      result.stdout)

    def test_flipped_byte_in_any_stored_block(self):
        geometry = (5, 2, 16)  # 20 blocks
        image = self.pack_dskpak("small", mixed(20, seed=3), geometry=geometry)
        parsed = imagefile.Image(image)
        original = self.read(image)
        stored = [i for i in range(parsed.header.total_blocks) if parsed.present(i)]
        self.assertGreater(len(stored), 10)
        checked = 0
        for index in stored:
            offset, length = parsed.entries[index]
            for where in (0, length // 2, length - 1):
                damaged = bytearray(original)
                damaged[offset + where] ^= 0xFF
                if self.reads_the_same(damaged[offset:offset + length], length, parsed.block(index)):
                    continue  # the flip hit bits the decoder never uses
                checked += 1
                with self.subTest(block=index, at=where):
                    path = self.write("flipped.img", bytes(damaged))
                    result = self.verify(path)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertTrue(result.stdout.startswith(f"image {path}: ".encode()))
                    self.assertIn(b"verdict: damaged: " + path.encode() +
                                  b"'s data does not match its stored digest", result.stdout)
        self.assertGreaterEqual(checked, 2 * len(stored))

    @staticmethod
    def reads_the_same(stored, length, block):
        """True when the damaged stored form still yields the original
        block: the library takes the first block's worth of a deflate
        stream, so a flip in the padding after its end changes nothing."""
        if length == len(block):
            return bytes(stored) == block
        try:
            return zlib.decompressobj(-15).decompress(bytes(stored), len(block)) == block
        except zlib.error:
            return False

    def test_swapped_blocks(self):
        image = self.pack_dskpak("disk", mixed(320, seed=4))
        raw = bytearray(self.read(image))
        # Blocks 1 and 6 hold different noise; swap their map entries.
        a, b = 76 + 8 * 1, 76 + 8 * 6
        raw[a:a + 8], raw[b:b + 8] = raw[b:b + 8], raw[a:a + 8]
        path = self.write("swapped.img", bytes(raw))
        result = self.verify(path)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"digest mismatch", result.stdout)

    def test_parent_modified_after_the_child_was_made(self):
        (base, child, grand), _ = self.chain()
        # Block 50 is one the child leaves to the base.
        self.write_sectors(base, 50 * 8, noise(4096, seed=77))
        result = self.verify(child, base)
        self.assertEqual(result.returncode, 1)
        # The library marks the base modified (flag 0x4) when it is written.
        self.assertIn(f"image {base}: modified since packing (flag 0x4)".encode(), result.stdout)
        self.assertIn(f"image {child}: digest mismatch".encode(), result.stdout)

    def test_wrong_parent(self):
        (base, child, grand), _ = self.chain()
        other = self.pack_dskpak("other", mixed(320, seed=99))
        for args, bad in (([child, other], (child, other)), ([grand, base], (grand, base)),
                          ([grand, child, other], (child, other))):
            with self.subTest(args):
                result = self.verify(*args)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"link {bad[0]} -> {bad[1]}: mismatch".encode(), result.stdout)
                self.assertIn(f"verdict: damaged: parent link {bad[0]} -> {bad[1]} does not match".encode(),
                              result.stdout)

    def test_cannot_open_or_read(self):
        (base, child, grand), _ = self.chain()
        junk = self.write("junk.img", noise(5000))
        cases = [
            ([self.path("missing.img")], b"no such file (errno 2)"),
            ([junk], b"the file is not a disk image (code 5)"),
            ([child], b"is a difference image"),
        ]
        for args, text in cases:
            with self.subTest(args):
                result = self.verify(*args)
                self.assertEqual(result.returncode, CANNOT_OPEN)
                self.assertIn(text, result.stdout + result.stderr)
                self.assertTrue(result.stdout.splitlines()[-1].startswith(b"verdict: cannot read"))


class PackTest(DsktoolTest):
    def test_defaults_equal_dskpak(self):
        disk = mixed(320, seed=8)
        by_dskpak = self.pack_dskpak("a", disk, offset=700, prefix=noise(700))
        source = self.path("a.raw")
        image = self.path("b.img")
        self.ok("pack", source, image, "--geometry", geometry_arg(), "--offset", "700")
        self.assertEqual(self.read(image), self.read(by_dskpak))
        self.ok("pack", source, image, "--geometry", geometry_arg(), "--offset", "700", "--threads", "1")
        self.assertEqual(self.read(image), self.read(by_dskpak))

    def test_template_options(self):
        disk = mixed(320, seed=9)
        cases = [
            (["--block-size", "1"], 1, "zlib", False),
            (["--block-size", "128"], 128, "zlib", False),
            (["--block-size", "2047", "--writable"], 2047, "zlib", True),
            (["--compression", "none"], 8, "none", False),
            (["--compression", "none", "--block-size", "13", "--writable"], 13, "none", True),
        ]
        for options, block_size, compression, writable in cases:
            with self.subTest(options):
                image = self.pack("opt", disk, *options)
                info = self.info(image)
                self.assertEqual(info["block_size"], block_size)
                self.assertEqual(info["compression"], compression)
                self.assertEqual(info["flags"]["writable"], writable)
                self.assertEqual(info["md5"], imagefile.Header.decode(self.read(image)[:76]).md5.hex())
                self.assertEqual(self.extract(image)[0], disk)
                self.assertEqual(self.verify(image).returncode, 0)
                if compression == "none":
                    self.assertEqual(info["blocks"]["compressed"], 0)

    def test_parent_digest_taken_from_the_parent(self):
        disk = mixed(320, seed=10)
        base = self.pack("base", disk)
        child = self.pack("child", changed(disk, [3], seed=5), "--parent", base)
        info = self.info(child, base)
        self.assertTrue(info["flags"]["has_parent"])
        self.assertEqual(info["parent_md5"], self.info(base)["md5"])
        self.assertEqual(info["blocks"]["present"], 1)
        self.assertEqual([c["link"] for c in info["chain"]], ["ok", "none"])

    def test_refuses_to_overwrite_an_input(self):
        disk = mixed(320, seed=12)
        base = self.pack("base", disk)
        source = self.path("base.raw")
        link = self.path("source-link")
        os.symlink(source, link)
        hard = self.path("base-hard.img")
        os.link(base, hard)
        for out, extra in ((source, []), (link, []), (hard, ["--parent", base])):
            with self.subTest(out):
                result = self.dsktool("pack", source, out, "--geometry", geometry_arg(), *extra)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"refusing to write", result.stderr)
        self.assertEqual(self.read(source), disk)
        self.assertEqual(self.verify(base).returncode, 0)

    def test_bad_arguments(self):
        source = self.write("s.raw", mixed(10))
        cases = [
            (["--geometry", "0,4,16"], 1, b"(code 4)"),
            (["--geometry", "4,16"], 2, b"geometry"),
            (["--geometry", "4,4,16", "--block-size", "0"], 2, b"block-size"),
            (["--geometry", "4,4,16", "--block-size", "2048"], 2, b"block-size"),
            (["--geometry", "4,4,16", "--compression", "lzma"], 2, b"compression"),
            (["--geometry", "4,4,16", "--parent", self.path("nope.img")], CANNOT_OPEN,
             b"cannot open " + self.path("nope.img").encode() + b": no such file (errno 2)"),
            (["--geometry", "4,4,16", "--parent", source], CANNOT_OPEN, b"cannot open " + source.encode() +
             b": the file is not a disk image (code 5)"),
        ]
        for options, status, text in cases:
            with self.subTest(options):
                result = self.dsktool("pack", source, self.path("o.img"), *options)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stderr)


class FlattenTest(DsktoolTest):
    def test_flatten_equals_packing_the_disk(self):
        (base, child, grand), (_, _, grand_data) = self.chain()
        flat = self.path("flat.img")
        # The parents may come between IMAGE and OUTPUT.
        self.ok("flatten", grand, "--parent", child, "--parent", base, flat)
        direct = self.pack("direct", grand_data)
        self.assertEqual(self.read(flat), self.read(direct))
        info = self.info(flat)
        self.assertFalse(info["flags"]["has_parent"])
        self.assertIsNone(info["parent_md5"])
        self.assertEqual(info["md5"], self.info(grand)["md5"])
        self.assertEqual(info["blocks"]["absent"], 0)
        self.assertEqual(self.verify(flat).returncode, 0)

    def test_keeps_block_size_and_compression_and_writable_on_request(self):
        disk = mixed(320, seed=13)
        base = self.pack("base", disk, "--block-size", "32", "--compression", "none")
        child = self.pack("child", changed(disk, [9], seed=3), "--block-size", "32",
                          "--compression", "none", "--parent", base)
        flat = self.path("flat.img")
        self.ok("flatten", child, flat, "--parent", base, "--writable")
        info = self.info(flat)
        self.assertEqual((info["block_size"], info["compression"]), (32, "none"))
        self.assertTrue(info["flags"]["writable"])
        self.assertEqual(self.extract(flat)[0], changed(disk, [9], seed=3))

    def test_short_tail_stays_absent(self):
        disk = mixed(60, seed=14)
        base = self.pack("base", disk)
        child = self.pack("child", changed(disk, [1], seed=4), "--parent", base)
        flat = self.path("flat.img")
        self.ok("flatten", child, flat, "--parent", base)
        info = self.info(flat)
        self.assertEqual(info["blocks"]["present"], 60)
        self.assertEqual(info["md5"], self.info(child)["md5"])
        self.assertEqual(self.verify(flat).returncode, 0)

    def test_refusals(self):
        (base, child, grand), _ = self.chain()
        before = self.read(base)
        cases = [
            (["flatten", child, base, "--parent", base], FAILED, b"refusing to write"),
            (["flatten", child, self.path("f.img")], CANNOT_OPEN, b"is a difference image"),
            (["flatten", grand, self.path("f.img"), "--parent", base], CANNOT_OPEN,
             b"the image's parent digest does not match (code 12)"),
        ]
        for args, status, text in cases:
            with self.subTest(args):
                result = self.dsktool(*args)
                self.assertEqual(result.returncode, status)
                self.assertIn(text, result.stderr)
                self.assertFalse(os.path.exists(self.path("f.img")))
        self.assertEqual(self.read(base), before)


class InfoTest(DsktoolTest):
    def test_json_describes_the_image(self):
        disk = mixed(100, seed=15)  # 100 of 320 blocks, one fifth zero
        image = self.pack_dskpak("disk", disk)
        info = self.info(image)
        parsed = imagefile.Image(image)
        present = [i for i in range(320) if parsed.present(i)]
        self.assertEqual(info["geometry"], {"cylinders": 40, "heads": 4, "sectors": 16})
        self.assertEqual((info["total_blocks"], info["block_size"], info["block_bytes"]), (320, 8, 4096))
        self.assertEqual(info["blocks"]["present"], len(present))
        self.assertEqual(info["blocks"]["absent"], 320 - len(present))
        self.assertEqual(info["blocks"]["raw"] + info["blocks"]["compressed"], len(present))
        self.assertEqual(info["stored_bytes"], sum(parsed.entries[i][1] for i in present))
        self.assertEqual(info["end_of_data"], os.path.getsize(image))
        self.assertEqual(info["dead_bytes"], 0)
        self.assertEqual(info["md5"], hashlib.md5(disk).hexdigest())
        self.assertEqual(info["raw_bytes"], DISK_BYTES)
        self.assertAlmostEqual(info["ratio"], os.path.getsize(image) / DISK_BYTES)
        self.assertEqual(info["version"], 1)
        self.assertEqual(info["flags"], {"value": 0, "has_parent": False, "writable": False, "modified": False})

    def test_rewritten_block_leaves_dead_bytes(self):
        disk = mixed(320, seed=16)
        image = self.pack("disk", disk, "--writable")
        self.assertEqual(self.info(image)["dead_bytes"], 0)
        self.write_sectors(image, 2 * 8, noise(4096, seed=5))  # a text block, rewritten as noise
        info = self.info(image)
        # Every block is present and none overlaps another, so the dead
        # bytes are what the live stored forms leave of the data area.
        parsed = imagefile.Image(image)
        live = sum(length for _, length in parsed.entries)
        expected = os.path.getsize(image) - parsed.header.data_start - live
        self.assertGreaterEqual(expected, 1082)  # at least the old form of block 2
        self.assertEqual(info["dead_bytes"], expected)
        self.assertEqual(self.dsktool("check", image).returncode, 3)

    def test_chain_links(self):
        (base, child, grand), _ = self.chain()
        other = self.pack_dskpak("other", mixed(320, seed=98))
        links = [c["link"] for c in self.info(grand, child, base)["chain"]]
        self.assertEqual(links, ["ok", "ok", "none"])
        links = [c["link"] for c in self.info(grand, child)["chain"]]
        self.assertEqual(links, ["ok", "not given"])
        links = [c["link"] for c in self.info(grand, other)["chain"]]
        self.assertEqual(links, ["mismatch", "none"])
        text = self.ok("info", grand, "--parent", child, "--parent", base).stdout
        self.assertIn(b"parent link: ok", text)


class CommandLineTest(DsktoolTest):
    def test_help_and_version(self):
        result = self.ok("--help")
        for name in (b"info", b"verify", b"extract", b"pack", b"flatten", b"check"):
            self.assertIn(name, result.stdout)
        for name in ("info", "verify", "extract", "pack", "flatten", "check"):
            with self.subTest(name):
                result = self.ok(name, "--help")
                self.assertIn(b"Usage:", result.stdout)
        self.assertRegex(self.ok("--version").stdout, rb"^dsktool \d+\.\d+")

    def test_usage_errors(self):
        for args in ([], ["frobnicate"], ["info"], ["extract", "a.img"]):
            with self.subTest(args):
                result = self.dsktool(*args)
                self.assertEqual(result.returncode, 2)
                self.assertNotEqual(result.stderr, b"")

    def test_unknown_subcommand_is_named_and_help_lists_every_subcommand(self):
        names = ["info", "verify", "extract", "pack", "flatten", "check", "serve", "mount"]
        result = self.dsktool("bogus")
        self.assertEqual(result.returncode, USAGE)
        self.assertTrue(result.stderr.startswith(b'dsktool: unknown subcommand "bogus"; the subcommands are: '),
                        result.stderr)
        listed = self.ok("--help").stdout
        for name in names:
            with self.subTest(name):
                self.assertIn(name.encode(), result.stderr)
                self.assertRegex(listed, rb"\n +" + name.encode() + rb" ")

    def test_errors_name_file_reason_and_code(self):
        junk = self.write("junk.img", b"not an image at all" * 10)
        result = self.dsktool("info", junk)
        self.assertEqual(result.returncode, CANNOT_OPEN)
        self.assertEqual(result.stderr,
                         f"dsktool: cannot open {junk}: the file is not a disk image (code 5)\n".encode())

    def test_progress_only_on_a_terminal_and_not_when_quiet(self):
        # Large enough to take more than one redraw interval to verify.
        disk = b"".join(noise(1 << 20, seed=s) for s in range(48))
        image = self.pack("big", disk, geometry=(96, 16, 64))
        status, seen = run_on_terminal([DSKTOOL, "verify", image])
        self.assertEqual(status, 0)
        self.assertRegex(seen, rb"verify +\d+\.\d%")
        self.assertIn(b"MiB/s", seen)
        self.assertIn(b"left", seen)
        status, seen = run_on_terminal([DSKTOOL, "verify", image, "--quiet"])
        self.assertEqual((status, seen), (0, b""))
        result = self.verify(image)
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    unittest.main()
