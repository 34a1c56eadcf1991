"""The file of a disk served writable gets its dead space back.

A served disk rewritten whole by `nbdcopy --flush` grows its file while the
copy runs (a rewritten block's old bytes stay held until the flushes after
it).  Once the writes pause, the server packs the data and cuts the file
while it goes on serving; at the stop, the file is cut too.  Either way the
image at rest is within 1.05 times the image `dsktool pack` makes of the
same data, and the disk reads back as written.
"""

import os
import random
import unittest

import test_serve as h
from harness import DSKTOOL, TempDirTest, require

CYLINDERS, HEADS, SECTORS = 64, 16, 32  # 32768 sectors, 16 MiB
DISK_BYTES = CYLINDERS * HEADS * SECTORS * 512
AT_REST = 1.05


def setUpModule():
    require(("dsktool", DSKTOOL))
    if h.tools_missing("nbdcopy"):
        raise unittest.SkipTest("nbdcopy not installed")


def half_random(seed):
    """A disk whose every 4 KiB block is half random bytes, half zeros."""
    rnd = random.Random(seed)
    return b"".join(rnd.randbytes(2048) + bytes(2048) for _ in range(DISK_BYTES // 4096))


class RewrittenDisk(TempDirTest):
    def setUp(self):
        super().setUp()
        geometry = "%d,%d,%d" % (CYLINDERS, HEADS, SECTORS)
        self.image = self.path("disk.img")
        h.run([DSKTOOL, "-q", "pack", self.write("old.raw", half_random(1)), self.image,
              "--geometry", geometry, "--writable"])
        self.new_data = half_random(2)
        self.new_raw = self.write("new.raw", self.new_data)
        packed = self.path("new.img")
        h.run([DSKTOOL, "-q", "pack", self.new_raw, packed, "--geometry", geometry])
        self.packed_size = os.path.getsize(packed)

    def rewrite(self, server, passes):
        for _ in range(passes):
            h.run(["nbdcopy", "--flush", self.new_raw, server.uri()])

    def assert_at_rest(self):
        size = os.path.getsize(self.image)
        self.assertLessEqual(size, AT_REST * self.packed_size,
                             "%d bytes against pack's %d" % (size, self.packed_size))
        out = self.path("out.raw")
        h.run([DSKTOOL, "extract", self.image, out])
        with open(out, "rb") as f:
            self.assertTrue(f.read() == self.new_data, "the disk differs from what was written")

    def test_the_stop_cuts_the_file(self):
        server = h.ServerProcess(self.image, "--writable", unix_path=self.path("nbd.sock"))
        try:
            self.rewrite(server, 2)
            self.assertGreater(os.path.getsize(self.image), AT_REST * self.packed_size,
                               "the rewrites left no dead space to give back")
        finally:
            rc, err = server.stop()
        self.assertEqual(rc, 0, err)
        self.assert_at_rest()

    def test_a_pause_in_the_writes_cuts_the_file_while_serving(self):
        server = h.ServerProcess(self.image, "--writable", unix_path=self.path("nbd.sock"))
        try:
            self.rewrite(server, 1)
            self.assertTrue(h.wait_for(lambda: os.path.getsize(self.image) <= AT_REST * self.packed_size, 30),
                            "still %d bytes" % os.path.getsize(self.image))
            got = h.nbdcopy_to(server.uri(), self.path("served.raw"))
            self.assertTrue(got == self.new_data, "the served disk differs from what was written")
        finally:
            rc, err = server.stop()
        self.assertEqual(rc, 0, err)
        self.assert_at_rest()


if __name__ == "__main__":
    unittest.main()
