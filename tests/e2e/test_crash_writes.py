"""A writer killed at any moment leaves every block readable as its old or
its new contents, loses no write it acknowledged, and leaves an image that
`dsktool check` finds undamaged.

A fixed sequence of write requests runs under strace, which kills the
writer with SIGKILL in place of its N-th pwrite, for every N until a run
completes.  The requests cover the cases that matter: a block stored raw
rewritten with data that compresses (and back), one sector of a block,
writes across blocks with partial ends, whole blocks, zeros, and blocks the
image does not hold.  After each run every block must equal its contents
after the last acknowledged request or after the one in flight.
"""

import os
import random
import shutil
import struct
import unittest

from harness import (CHECK_DAMAGED, DSKTOOL, INCOMPLETE, TempDirTest, dsktool, mixed, noise, program,
                     require, run, text, zeros)

SECTOR = 512
BLOCK_SECTORS = 8
BLOCK = BLOCK_SECTORS * SECTOR
BLOCKS = 24
GEOMETRY = (BLOCKS * BLOCK_SECTORS, 1, 1)


def setUpModule():
    require(("dsktool", DSKTOOL), "write_requests", "read_sectors")
    if shutil.which("strace") is None:
        print("SKIPPED-ALL: strace not installed", flush=True)
        raise unittest.SkipTest("strace not installed")


def traced_env():
    """The environment of a traced writer: LeakSanitizer cannot run under
    ptrace, so a sanitized build leaves it off there."""
    env = dict(os.environ)
    options = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
    return env


def requests():
    """(first sector, data) of each request, in order."""
    s = BLOCK_SECTORS
    return [
        (1 * s + 3, zeros(SECTOR)),                  # raw block, one sector: now compresses
        (2 * s + 6, text(4 * SECTOR, seed=5)),       # across blocks 2 and 3, partial ends
        (5 * s, noise(BLOCK, seed=6)),               # a whole block, incompressible
        (1 * s, noise(2 * SECTOR, seed=7)),          # block 1 again: raw again
        (20 * s + 1, text(SECTOR, seed=8)),          # a block the image does not hold
        (7 * s + 4, noise(3 * BLOCK, seed=9)),       # four blocks, partial both ends
        (2 * s, zeros(BLOCK)),                       # a whole block of zeros
        (0, text(2 * BLOCK, seed=10)),               # two whole blocks
        (12 * s + 7, zeros(SECTOR)),                 # the last sector of a block
        (5 * s + 2, text(SECTOR, seed=11)),          # into the raw whole block
    ]


def random_requests(seed, count=12):
    """Writes of 1 to 20 sectors at random places, of every kind of data."""
    rng = random.Random(seed)
    kinds = [zeros, lambda n: noise(n, seed=rng.randrange(1 << 30)),
             lambda n: text(n, seed=rng.randrange(1 << 30))]
    out = []
    for _ in range(count):
        sectors = rng.randrange(1, 21)
        first = rng.randrange(0, BLOCKS * BLOCK_SECTORS - sectors + 1)
        out.append((first, rng.choice(kinds)(sectors * SECTOR)))
    return out


def request_file(reqs):
    out = bytearray()
    for first, data in reqs:
        out += struct.pack("<II", first, len(data) // SECTOR) + data
    return bytes(out)


def states(disk, reqs):
    """The disk after 0, 1, ... len(reqs) requests."""
    out = [bytes(disk)]
    cur = bytearray(disk)
    for first, data in reqs:
        cur[first * SECTOR:first * SECTOR + len(data)] = data
        out.append(bytes(cur))
    return out


class CrashWritesTest(TempDirTest):
    def base_image(self, compression, disk):
        raw = self.write("disk.raw", disk[:20 * BLOCK])  # blocks 20 on are left absent
        image = self.path(f"base-{compression}.img")
        result = dsktool("pack", "--geometry", ",".join(map(str, GEOMETRY)), "--compression",
                         compression, "--writable", raw, image)
        self.assertEqual(result.returncode, 0, result.stderr)
        return image

    def kill_at_every_pwrite(self, compression, reqs):
        disk = mixed(BLOCKS, seed=21, block_bytes=BLOCK)
        disk = disk[:20 * BLOCK] + zeros(4 * BLOCK)
        base = self.base_image(compression, disk)
        expected = states(disk, reqs)
        req_path = self.write("requests.bin", request_file(reqs))
        image = self.path("crash.img")
        n = 0
        while True:
            n += 1
            self.assertLess(n, 1000, "the writer never completed")
            shutil.copyfile(base, image)
            result = run(["strace", "-f", "-o", os.devnull, "-e", "trace=pwrite64", "-e",
                          f"inject=pwrite64:error=EIO:signal=SIGKILL:when={n}",
                          program("write_requests"), image, req_path], env=traced_env())
            acked = result.stdout.decode().split()
            done = acked.count("ack")
            with self.subTest(compression=compression, killed_before_pwrite=n, acknowledged=done):
                back = run([program("read_sectors"), image, 0, BLOCKS * BLOCK_SECTORS])
                self.assertEqual(back.returncode, 0, back.stderr)
                after = expected[min(done + 1, len(reqs))]
                for b in range(BLOCKS):
                    got = back.stdout[b * BLOCK:(b + 1) * BLOCK]
                    old = expected[done][b * BLOCK:(b + 1) * BLOCK]
                    new = after[b * BLOCK:(b + 1) * BLOCK]
                    self.assertIn(got, (old, new), f"block {b} is neither old nor new")
                check = dsktool("check", image)
                self.assertNotIn(check.returncode, (CHECK_DAMAGED, INCOMPLETE),
                                 check.stdout + check.stderr)
            if done == len(reqs):
                self.assertEqual(result.returncode, 0, result.stderr)
                break
        self.assertGreater(n, len(reqs))

    def test_zlib_image(self):
        self.kill_at_every_pwrite("zlib", requests())

    def test_uncompressed_image(self):
        self.kill_at_every_pwrite("none", requests())

    def test_random_requests(self):
        for seed in (1,):
            self.kill_at_every_pwrite("zlib", random_requests(seed))


if __name__ == "__main__":
    unittest.main()
