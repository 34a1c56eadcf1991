"""Images named by URL, end to end: dsktool's reading commands, serve and
mount with a local overlay, commit of the overlay into a local copy, the
refusals of every command that would write a URL, the fault proxy's
spoiled answers, the Python package and the nbdkit plugin.

The servers are real (remote_servers.py): nginx on 127.0.0.1 over HTTP and
HTTPS with a test CA made for the run, and the suite's fault proxy in
front of nginx's HTTP port.  The images lie in a directory nginx serves;
every test checks bytes against the source the image was packed from.
"""

import hashlib
import os
import shutil
import signal
import subprocess
import unittest

import harness as h
from remote_case import ScratchCase, serve_images, stop_serving
from test_mount import MountProcess, fuse_unusable
from test_serve import ServerProcess, tools_missing

GEOMETRY = (24, 16, 63)  # 24 cylinders of 1008 sectors: 12,386,304 bytes
DISK_BYTES = GEOMETRY[0] * GEOMETRY[1] * GEOMETRY[2] * 512
REFUSAL = "cannot write to a URL"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def source_bytes():
    """Noise, text and zeros: raw, deflated and zero blocks in the image."""
    third = DISK_BYTES // 3
    return h.noise(third, seed=7) + h.text(third, seed=8) + h.zeros(DISK_BYTES - 2 * third)


servers = None
root = None


def setUpModule():
    global servers, root
    servers, root = serve_images("remote-images-", GEOMETRY,
                                 {"disk": source_bytes(), "other": h.noise(DISK_BYTES, seed=9)})


def tearDownModule():
    stop_serving(servers, root)


class RemoteCase(ScratchCase):
    def setUp(self):
        super().setUp()
        self.data = source_bytes()
        servers.proxy.reset()

    def urls(self):
        """(label, URL of disk.img, options) for plain HTTP and HTTPS."""
        return (("http", servers.http_url + "/disk.img", []),
                ("https", servers.https_url + "/disk.img", ["--ca-file", servers.ca.ca_file]))


class ReadingCommands(RemoteCase):
    def test_every_reading_command_over_http_and_https(self):
        local = os.path.join(root, "disk.img")
        local_map = h.dsktool("map", "--json", local).stdout.decode().replace(local, "IMAGE")
        local_verify = h.dsktool("verify", "--json", local)
        for label, url, opts in self.urls():
            with self.subTest(label):
                r = h.dsktool("info", url, *opts)
                self.assert_ok(r)
                self.assertIn(url, r.stdout.decode())
                r = h.dsktool("verify", url, *opts)
                self.assertEqual(r.returncode, local_verify.returncode, r.stderr)
                self.assertIn("verdict: intact", r.stdout.decode())
                out = self.path(label + ".raw")
                self.assert_ok(h.dsktool("extract", url, out, *opts))
                self.assertEqual(self.read(out), self.data)
                self.assert_ok(h.dsktool("compare", url, os.path.join(root, "disk.raw"), *opts))
                r = h.dsktool("map", "--json", url, *opts)
                self.assert_ok(r)
                self.assertEqual(r.stdout.decode().replace(url, "IMAGE"), local_map)
                r = h.dsktool("check", url, *opts)
                self.assert_ok(r)
                self.assertIn("clean", r.stdout.decode())

    def test_serve_a_url_to_an_nbd_client(self):
        if tools_missing("nbdcopy"):
            self.skipTest("nbdcopy not installed")
        for label, url, opts in self.urls():
            with self.subTest(label):
                server = ServerProcess(url, *opts)
                try:
                    out = self.path(label + ".raw")
                    r = h.run(["nbdcopy", server.uri(), out])
                    self.assert_ok(r)
                    self.assertEqual(self.read(out), self.data)
                finally:
                    rc, err = server.stop()
                self.assertEqual(rc, 0, err)

    def test_https_is_verified_unless_told_otherwise(self):
        url = servers.https_url + "/disk.img"
        r = h.dsktool("info", url)
        self.assertEqual(r.returncode, h.CANNOT_OPEN)
        self.assertIn("certificate", r.stderr.decode())
        self.assert_ok(h.dsktool("--insecure", "info", url))

    def test_messages_never_show_credentials_or_query(self):
        port = servers.nginx.http_port
        url = f"http://user:s3cr3t@127.0.0.1:{port}/missing.img?X-Amz-Signature=deadbeef"
        for args in (["info", url], ["extract", url, self.path("x.raw")], ["verify", "--json", url],
                     ["amend", url, "--read-only"], ["create", self.path("c.img"), "--parent", url],
                     ["compare", url, url, url]):
            with self.subTest(args[0]):
                r = h.dsktool(*args)
                self.assertNotEqual(r.returncode, 0)
                both = (r.stdout + r.stderr).decode()
                self.assertIn(f"http://127.0.0.1:{port}/missing.img", both)
                self.assertNotIn("s3cr3t", both)
                self.assertNotIn("deadbeef", both)
        self.assertFalse(os.path.exists(self.path("x.raw")))


class WriteRefusals(RemoteCase):
    def test_commands_that_would_write_a_url_refuse(self):
        url = servers.http_url + "/disk.img"
        raw = os.path.join(root, "disk.raw")
        local = os.path.join(root, "disk.img")
        mountpoint = self.path("mnt")
        os.mkdir(mountpoint)
        table = (
            ["amend", url, "--writable"],
            ["reseal", url],
            ["create", url, "--size", "1M"],
            ["pack", raw, url],
            ["flatten", local, url],
            ["extract", local, url],
            ["rebase", url, "--parent", local],
            ["commit", url, "--parent", local],
            ["commit", self.path("child.img"), "--parent", url],
            ["serve", url, "--writable", "--listen", "127.0.0.1:0"],
            ["mount", url, mountpoint, "--writable"],
            ["serve", local, "--overlay", url, "--writable", "--listen", "127.0.0.1:0"],
        )
        before = digest(local)
        for args in table:
            with self.subTest(" ".join(args[:2])):
                r = h.dsktool(*args)
                self.assertNotEqual(r.returncode, 0)
                err = r.stderr.decode()
                if args[0] == "mount" and "not available" in err:
                    continue
                self.assertIn(REFUSAL, err)
        self.assertEqual(digest(local), before)
        methods = {line.split()[0] for line in servers.nginx.log_lines() if line.strip()}
        self.assertLessEqual(methods, {"GET", "HEAD"})


class RemoteBaseLocalChild(RemoteCase):
    """A chain whose base is a URL and whose child is a local file."""

    def write_with_nbd(self, uri, writes):
        for offset, pattern, length in writes:
            r = h.run(["qemu-io", "-f", "raw", "-c", f"write -P {pattern} {offset} {length}", uri])
            self.assert_ok(r)

    def expected(self, writes):
        data = bytearray(self.data)
        for offset, pattern, length in writes:
            data[offset:offset + length] = bytes([pattern]) * length
        return bytes(data)

    WRITES = ((0, 0x55, 4096), (5 << 20, 0xaa, 65536), (DISK_BYTES - 512, 0x11, 512))

    def setUp(self):
        super().setUp()
        if tools_missing("qemu-io", "nbdcopy"):
            self.skipTest("qemu-io or nbdcopy not installed")

    def test_parent_url_under_a_local_child(self):
        url = servers.http_url + "/disk.img"
        child = self.path("child.img")
        self.assert_ok(h.dsktool("create", "-q", child, "--parent", url))
        server = ServerProcess(child, "--parent", url, "--writable")
        try:
            self.write_with_nbd(server.uri(), self.WRITES)
        finally:
            rc, err = server.stop()
        self.assertEqual(rc, 0, err)
        out = self.path("out.raw")
        self.assert_ok(h.dsktool("extract", child, out, "--parent", url))
        self.assertEqual(self.read(out), self.expected(self.WRITES))
        r = h.dsktool("verify", child, "--parent", url)
        self.assertIn(r.returncode, (h.OK, h.MODIFIED), r.stderr)
        self.assertIn("link", r.stdout.decode())

    def test_overlay_takes_every_write_and_is_reused(self):
        url = servers.https_url + "/disk.img"
        opts = ["--ca-file", servers.ca.ca_file]
        overlay = self.path("overlay.img")
        base_digest = digest(os.path.join(root, "disk.img"))
        server = ServerProcess(url, "--overlay", overlay, "--writable", *opts)
        try:
            self.write_with_nbd(server.uri(), self.WRITES)
        finally:
            rc, err = server.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(digest(os.path.join(root, "disk.img")), base_digest)
        info = h.dsktool("info", "--json", overlay, "--parent", url, *opts)
        self.assert_ok(info)
        self.assertIn('"has_parent": true', info.stdout.decode())
        # Served again read-only: the same overlay, the writes still there.
        server = ServerProcess(url, "--overlay", overlay, *opts)
        try:
            out = self.path("again.raw")
            self.assert_ok(h.run(["nbdcopy", server.uri(), out]))
        finally:
            rc, err = server.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read(out), self.expected(self.WRITES))
        # An overlay belongs to its base: another base refuses it.
        r = h.dsktool("serve", servers.http_url + "/other.img", "--overlay", overlay,
                      "--listen", "127.0.0.1:0")
        self.assertEqual(r.returncode, h.CANNOT_OPEN, r.stderr)
        # Folded into a local copy of the base, the overlay's writes are the
        # copy's data and the overlay is left empty.
        copy = self.path("copy.img")
        shutil.copyfile(os.path.join(root, "disk.img"), copy)
        self.assert_ok(h.dsktool("amend", copy, "--writable"))
        self.assert_ok(h.dsktool("commit", overlay, "--parent", copy))
        self.assert_ok(h.dsktool("extract", copy, self.path("copy.raw")))
        self.assertEqual(self.read(self.path("copy.raw")), self.expected(self.WRITES))
        self.assertEqual(h.dsktool("verify", copy).returncode, h.OK)

    def test_overlay_keeps_flushed_writes_when_the_server_is_killed(self):
        url = servers.http_url + "/disk.img"
        overlay = self.path("overlay.img")
        server = ServerProcess(url, "--overlay", overlay, "--writable")
        try:
            for offset, pattern, length in self.WRITES:
                r = h.run(["qemu-io", "-f", "raw", "-c", f"write -P {pattern} {offset} {length}",
                           "-c", "flush", server.uri()])
                self.assert_ok(r)
        finally:
            server.stop(signal.SIGKILL)
        r = h.dsktool("check", overlay)
        self.assertIn(r.returncode, (h.OK, h.DEAD_BYTES), r.stdout.decode() + r.stderr.decode())
        out = self.path("out.raw")
        self.assert_ok(h.dsktool("extract", overlay, out, "--parent", url))
        self.assertEqual(self.read(out), self.expected(self.WRITES))

    def test_fio_random_writes_verify_on_an_overlay(self):
        if tools_missing("fio") or h.run(["fio", "--enghelp=nbd"]).returncode != 0:
            self.skipTest("fio with its nbd engine is not installed")
        url = servers.http_url + "/disk.img"
        overlay = self.path("overlay.img")
        base_digest = digest(os.path.join(root, "disk.img"))
        server = ServerProcess(url, "--overlay", overlay, "--writable")
        try:
            jobs = 4
            r = h.run(["fio", "--name=verify", "--ioengine=nbd", "--uri", server.uri(),
                       "--rw=randwrite", "--bs=4k", "--iodepth=8", "--size=%d" % (DISK_BYTES // jobs),
                       "--offset_increment=%d" % (DISK_BYTES // jobs), "--numjobs=%d" % jobs,
                       "--verify=crc32c", "--verify_fatal=1", "--verify_state_save=0",
                       "--group_reporting"], cwd=self.dir)
        finally:
            rc, err = server.stop()
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode(errors="replace"))
        self.assertIn(b"err= 0", r.stdout)
        self.assertEqual(rc, 0, err)
        check = h.dsktool("check", overlay)
        self.assertIn(check.returncode, (h.OK, h.DEAD_BYTES), check.stdout + check.stderr)
        self.assertEqual(digest(os.path.join(root, "disk.img")), base_digest)

    def test_mount_with_an_overlay(self):
        why = fuse_unusable()
        if why:
            self.skipTest(why)
        url = servers.http_url + "/disk.img"
        overlay = self.path("overlay.img")
        mountpoint = self.path("mnt")
        os.mkdir(mountpoint)
        mount = MountProcess(url, mountpoint, "--overlay", overlay, "--writable")
        if not mount.ready:
            rc, err = mount.unmount()
            self.skipTest("mount did not come up: " + err)
        try:
            with open(mount.disk, "r+b") as f:
                f.seek(1 << 20)
                f.write(b"\x77" * 8192)
                f.seek(0)
                got = f.read()
        finally:
            rc, err = mount.unmount()
        self.assertEqual(rc, 0, err)
        self.assertEqual(got, self.expected(((1 << 20, 0x77, 8192),)))
        out = self.path("out.raw")
        self.assert_ok(h.dsktool("extract", overlay, out, "--parent", url))
        self.assertEqual(self.read(out), self.expected(((1 << 20, 0x77, 8192),)))


class Faults(RemoteCase):
    """Spoiled answers from the fault proxy, through dsktool extract: the
    right bytes after a retry, or a clear failure, never wrong bytes and
    never a hang past the timeouts."""

    def extract(self, *extra, timeout=5):
        out = self.path("out.raw")
        if os.path.exists(out):
            os.remove(out)
        url = servers.proxy_url + "/disk.img"
        r = h.dsktool("extract", url, out, "--url-timeout", str(timeout), "--url-retries", "3",
                      "--readahead", "1M", *extra)
        return r, out

    def test_faults_end_in_the_right_bytes_or_a_clear_error(self):
        table = (
            # kind, fault arguments, whether a retry must make it right,
            # --url-timeout (a delayed answer waits it out once)
            ("drop", {"count": 2, "skip": 1}, True, 5),
            ("status503", {"count": 2, "skip": 1}, True, 5),
            ("truncate", {"count": 1, "skip": 2}, True, 5),
            ("overlong", {"count": 1, "skip": 2}, None, 5),
            ("delay", {"count": 1, "skip": 1, "seconds": 8}, True, 2),
            ("no_range", {"count": 1, "skip": 1}, None, 5),
            ("status503", {"count": 1000}, False, 5),
        )
        for kind, kw, recovers, timeout in table:
            with self.subTest(kind, **{k: v for k, v in kw.items() if k != "seconds"}):
                servers.proxy.reset()
                servers.proxy.fault(kind, path="/disk.img", **kw)
                r, out = self.extract(timeout=timeout)
                err = r.stderr.decode(errors="replace")
                if r.returncode == 0:
                    self.assertNotEqual(recovers, False, err)
                    self.assertEqual(self.read(out), self.data, kind)
                else:
                    self.assertNotEqual(recovers, True, err)
                    self.assertIn(servers.proxy_url, err)
                    self.assertFalse(os.path.exists(out))

    def test_an_object_replaced_before_the_open_is_read_whole(self):
        # Swapped before the open: the object pinned at open is other.img,
        # and every range of the run comes from it.
        servers.proxy.swap("/disk.img", "/other.img")
        r, out = self.extract()
        if r.returncode == 0:
            self.assertEqual(self.read(out), h.noise(DISK_BYTES, seed=9))
        else:
            self.assertFalse(os.path.exists(out))


class SwapMidRun(RemoteCase):
    def test_object_swapped_mid_read_is_an_error(self):
        # Served through the proxy: read once, swap the object, read again.
        if tools_missing("nbdcopy"):
            self.skipTest("nbdcopy not installed")
        url = servers.proxy_url + "/disk.img"
        server = ServerProcess(url, "--readahead", "0")
        try:
            first = h.run(["nbdcopy", "--requests=1", server.uri(), self.path("one.raw")])
            self.assert_ok(first)
            servers.proxy.swap("/disk.img", "/other.img")
            before = len(servers.proxy.requests("/disk.img"))
            second = h.run(["nbdcopy", server.uri(), self.path("two.raw")])
            reached = len(servers.proxy.requests("/disk.img")) - before
        finally:
            servers.proxy.reset()
            server.stop()
        # The object pinned at open has changed: a read that reaches the
        # server fails; one served from what was fetched before is the
        # first object's.  Never the other object's bytes.
        if reached > 0:
            self.assertNotEqual(second.returncode, 0)
        else:
            self.assertEqual(self.read(self.path("two.raw")), self.data)


class OtherFrontEnds(RemoteCase):
    def test_nbdkit_plugin_with_the_retry_filter(self):
        plugin = os.path.join(h.BUILD_DIR, "nbdkit", "nbdkit-diskimage-plugin.so")
        if not os.path.exists(plugin) or tools_missing("nbdkit", "nbdcopy"):
            self.skipTest("nbdkit or the plugin is missing")
        out = self.path("out.raw")
        servers.proxy.fault("drop", count=1, skip=2, path="/disk.img")
        r = h.run(["nbdkit", "-U", "-", "--filter=retry", plugin, servers.proxy_url + "/disk.img",
                   "--run", f'nbdcopy "$uri" {out}'])
        self.assert_ok(r)
        self.assertEqual(self.read(out), self.data)


class BucketBase(RemoteCase):
    """The documents' worked example against an S3-compatible server: a base
    in a bucket, verified, served with a local overlay, the writes folded
    into a local copy."""

    def test_base_in_a_bucket_served_with_an_overlay(self):
        import s3_server
        try:
            s3_server.require_s3rver()
        except unittest.SkipTest as e:
            self.skipTest(str(e))
        if tools_missing("qemu-io"):
            self.skipTest("qemu-io not installed")
        key_id = next(k for k, (_, token) in s3_server.KEYS.items() if not token)
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(HOME=self.dir, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1",
                   AWS_ACCESS_KEY_ID=key_id, AWS_SECRET_ACCESS_KEY=s3_server.KEYS[key_id][0])
        with s3_server.S3Server() as s3:
            s3.create_bucket("images")
            base = os.path.join(root, "disk.img")
            s3.put_object("images", "base.img", self.read(base))
            s3.clear_requests()
            url = "s3://images/base.img"
            s3opts = ["--s3-endpoint", s3.endpoint, "--s3-path-style"]
            self.assertEqual(h.dsktool("verify", url, *s3opts, env=env).returncode, h.OK)
            overlay = self.path("work.img")
            proc = subprocess.Popen([h.DSKTOOL, *s3opts, "serve", url, "--overlay", overlay, "--writable",
                                     "--unix", self.path("s.sock")], stderr=subprocess.PIPE, env=env)
            try:
                first = proc.stderr.readline().decode()
                self.assertIn("serving", first)
                r = h.run(["qemu-io", "-f", "raw", "-c", "write -P 0xab 1M 64k",
                           "nbd+unix:///?socket=" + self.path("s.sock")])
                self.assert_ok(r)
            finally:
                proc.terminate()
                proc.wait(timeout=60)
                proc.stderr.close()
            self.assertEqual(proc.returncode, 0)
            expected = bytearray(self.data)
            expected[1 << 20:(1 << 20) + 65536] = b"\xab" * 65536
            out = self.path("out.raw")
            self.assert_ok(h.dsktool("extract", overlay, out, "--parent", url, *s3opts, env=env))
            self.assertEqual(self.read(out), bytes(expected))
            # Nothing but reads reached the bucket.
            methods = {r.method for r in s3.requests}
            self.assertTrue(methods)
            self.assertLessEqual(methods, {"GET", "HEAD"})
        copy = self.path("copy.img")
        shutil.copyfile(base, copy)
        self.assert_ok(h.dsktool("amend", copy, "--writable"))
        self.assert_ok(h.dsktool("commit", overlay, "--parent", copy))
        self.assert_ok(h.dsktool("extract", copy, out))
        self.assertEqual(self.read(out), bytes(expected))


if __name__ == "__main__":
    unittest.main()
