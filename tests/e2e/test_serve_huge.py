"""Requests as large as the protocol's maximum block size, mixed with small
ones, FUA writes and flushes, then everything read back: the trace the NBD
reference client's huge-request integrity mode sends.  Requests above the
advertised maximum are refused and leave the connection usable."""

import os
import random
import unittest

import test_serve as h
from harness import DSKTOOL, TempDirTest, require, run

DISK = 160 << 20


def setUpModule():
    require(("dsktool", DSKTOOL))


class HugeRequests(TempDirTest):
    def test_huge_and_small_requests_round_trip(self):
        image = self.path("disk.img")
        r = run([DSKTOOL, "create", image, "--size", str(DISK)])
        self.assertEqual(r.returncode, 0, r.stderr)
        server = h.ServerProcess(image, "--writable", unix_path=self.path("s.sock"))
        rnd = random.Random(5)
        model = bytearray(DISK)
        try:
            with h.RawClient(server.address, timeout=120) as c:
                c.handshake()
                size = len(model)
                for step in range(24):
                    big = step % 3 == 0
                    length = rnd.randrange(32 << 20, h.MAX_PAYLOAD + 1) if big else rnd.randrange(1, 70000)
                    offset = rnd.randrange(size - length)
                    if rnd.random() < 0.6:
                        data = rnd.randbytes(length) if not big else os.urandom(length)
                        flags = h.CMD_FLAG_FUA if rnd.random() < 0.3 else 0
                        self.assertEqual(c.write(offset, data, handle=100 + step, flags=flags), 0)
                        model[offset:offset + length] = data
                    else:
                        error, got = c.read(offset, length, handle=100 + step)
                        self.assertEqual(error, 0)
                        self.assertEqual(got, bytes(model[offset:offset + length]), "read at %d" % offset)
                    if rnd.random() < 0.25:
                        self.assertEqual(c.flush(handle=200 + step), 0)
                c.request(h.CMD_READ, 0, h.MAX_PAYLOAD + 1, handle=300)
                self.assertEqual(c.reply(), (h.EINVAL, 300))
                for offset in range(0, size, h.MAX_PAYLOAD):
                    length = min(h.MAX_PAYLOAD, size - offset)
                    error, got = c.read(offset, length, handle=400)
                    self.assertEqual(error, 0)
                    self.assertEqual(got, bytes(model[offset:offset + length]), "read-back at %d" % offset)
                c.disconnect()
        finally:
            server.stop()
        out = self.path("disk.raw")
        r = run([DSKTOOL, "extract", image, out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(open(out, "rb").read().ljust(DISK, b"\0"), bytes(model))


if __name__ == "__main__":
    unittest.main()
