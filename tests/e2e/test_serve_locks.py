"""Image locks: a writer holds its image alone, readers share theirs.

Servers run as processes on Unix sockets; a second process that would
write an image in use, or write one that is being read, is refused at once
with status 1 and a message naming the file, and leaves it untouched.
"""

import os
import signal
import unittest

import imagefile
import test_serve as h


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class ImageLocks(h.ServeTestCase):
    def setUp(self):
        super().setUp()
        if not h.have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        self.raw = self.path("disk.raw")
        self.data = h.make_source(self.raw, 2048, seed=21)
        self.image = self.path("disk.img")
        h.pack_diff(self.raw, self.image, None, 8, 8, 32, flags=h.FLAG_WRITABLE)

    def serve_at(self, name, image, *extra):
        server = h.ServerProcess(image, *extra, unix_path=self.path(name))
        self.servers.append(server)
        return server

    def assert_refused(self, args, name):
        result = h.run(args, check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(name.encode(), result.stderr)
        self.assertIn(b"in use", result.stderr)

    def test_conflicts_with_a_writable_server(self):
        server = self.serve_at("w.sock", self.image, "--writable")
        # A writable server begins the image's journal before any write:
        # the file is as it stays once the header says so.
        self.assertTrue(h.wait_for(
            lambda: file_bytes(self.image)[16:20][3] & imagefile.FLAG_JOURNAL))
        before = file_bytes(self.image)
        sock = ["--unix", self.path("x.sock")]
        for args in ([h.DSKTOOL, "serve", self.image, "--writable", *sock],
                     [h.DSKTOOL, "serve", self.image, *sock],
                     [h.DSKTOOL, "mount", self.image, self.dir]):
            with self.subTest(args=args[1:3]):
                self.assert_refused(args, self.image)
        # Packing over the image in use is refused and leaves it alone.
        packed = h.run([h.DSKPAK, self.raw, self.image, "0", "8", "8", "32"], check=False)
        self.assertNotEqual(packed.returncode, 0)
        self.assertEqual(file_bytes(self.image), before)
        # --force-share reads anyway.
        info = h.run([h.DSKTOOL, "info", self.image, "--force-share"], check=False)
        self.assertEqual(info.returncode, 0, info.stderr)
        reader = self.serve_at("r.sock", self.image, "--force-share")
        with h.RawClient(reader.address) as c:
            c.handshake()
            self.assertEqual(c.read(0, 512), (0, self.data[:512]))
        self.stop_clean(reader)
        with h.RawClient(server.address) as c:
            c.handshake()
            self.assertEqual(c.read(0, 512), (0, self.data[:512]))
        self.stop_clean(server)

    def test_readers_share_and_keep_writers_out(self):
        first = self.serve_at("a.sock", self.image)
        second = self.serve_at("b.sock", self.image)
        self.assert_refused([h.DSKTOOL, "serve", self.image, "--writable",
                             "--unix", self.path("x.sock")], self.image)
        for server in (first, second):
            with h.RawClient(server.address) as c:
                c.handshake()
                self.assertEqual(c.read(4096, 512), (0, self.data[4096:4608]))
            self.stop_clean(server)
        writer = self.serve_at("w.sock", self.image, "--writable")
        self.stop_clean(writer)

    def test_a_parent_is_read_by_its_child_server(self):
        changed = bytearray(self.data)
        changed[:4096] = b"\x33" * 4096
        child_raw, child = self.path("c.raw"), self.path("c.img")
        with open(child_raw, "wb") as f:
            f.write(changed)
        h.pack_diff(child_raw, child, self.image, 8, 8, 32, flags=h.FLAG_WRITABLE)
        server = self.serve_at("c.sock", child, "--parent", self.image, "--writable")
        self.assert_refused([h.DSKTOOL, "serve", self.image, "--writable",
                             "--unix", self.path("x.sock")], self.image)
        other = self.serve_at("p.sock", self.image)  # reading the parent too is fine
        self.stop_clean(other)
        self.stop_clean(server)

    def test_a_killed_writer_leaves_no_lock(self):
        server = self.serve_at("w.sock", self.image, "--writable")
        server.stop(signal.SIGKILL)
        os.unlink(self.path("w.sock"))
        again = self.serve_at("w.sock", self.image, "--writable")
        with h.RawClient(again.address) as c:
            c.handshake()
            self.assertEqual(c.write(0, b"after"), 0)
        self.stop_clean(again)


def setUpModule():
    h.skip_all_unless_dsktool()


if __name__ == "__main__":
    unittest.main()
