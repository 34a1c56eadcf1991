"""extract, verify and check give the same output, the same files and the
same exit status whatever --threads says, on intact and on damaged images:
the blocks are read or decoded on several threads and handed over in
order."""

import imagefile
from harness import (CHECK_DAMAGED, DSKTOOL, FAILED, OK, TempDirTest, dsktool, mixed, noise,
                     require)

THREADS = ("1", "2", "8")


def setUpModule():
    require(("dsktool", DSKTOOL))


class ParallelToolsTest(TempDirTest):
    BLOCKS = 3000

    def setUp(self):
        super().setUp()
        self.data = mixed(self.BLOCKS, seed=51)
        self.src = self.write("disk.raw", self.data)
        self.image = self.path("disk.img")
        r = dsktool("pack", self.src, self.image, "--geometry", f"1,1,{self.BLOCKS * 8}")
        self.assertEqual(r.returncode, OK, r.stderr)

    def damage(self, blocks):
        """Overwrites the stored forms of `blocks` with noise (their map
        entries stay)."""
        image = imagefile.Image(self.image)
        with open(self.image, "r+b") as f:
            for b in blocks:
                offset, length = image.entries[b]
                f.seek(offset)
                f.write(noise(length, seed=b))
        return [b for b in blocks if image.entries[b][1] < 4096]  # streams; raw blocks stay readable

    def same_for_every_thread_count(self, *args, output=None):
        runs = []
        for threads in THREADS:
            r = dsktool(*args, "--threads", threads)
            produced = None
            if output is not None:
                try:
                    produced = self.read(output)
                except FileNotFoundError:
                    produced = None
            runs.append((r.returncode, r.stdout, r.stderr.replace(b"\r", b""), produced))
        for threads, run in zip(THREADS[1:], runs[1:]):
            self.assertEqual(run[:3], runs[0][:3], f"{args} with {threads} threads")
            self.assertTrue(run[3] == runs[0][3], f"{args} output with {threads} threads")
        return runs[0]

    def test_intact_image(self):
        out = self.path("back.raw")
        status, _, _, produced = self.same_for_every_thread_count("extract", self.image, out,
                                                                   output=out)
        self.assertEqual(status, OK)
        self.assertEqual(produced, self.data)
        status, stdout, _, _ = self.same_for_every_thread_count("verify", self.image)
        self.assertEqual(status, OK, stdout)
        status, stdout, _, _ = self.same_for_every_thread_count("check", self.image)
        self.assertEqual((status, stdout.splitlines()[-1]), (OK, b"check: clean"))

    def test_damaged_image(self):
        bad = self.damage([5, 6, 1002, 1003, 2999])
        self.assertGreaterEqual(len(bad), 2)
        out = self.path("back.raw")
        status, _, stderr, produced = self.same_for_every_thread_count("extract", self.image, out,
                                                                        output=out)
        self.assertEqual(status, FAILED)
        self.assertIn(f"at block {bad[0]}".encode(), stderr)
        self.assertIsNone(produced, "a failed extract leaves no output")
        status, stdout, _, _ = self.same_for_every_thread_count("verify", self.image)
        self.assertEqual(status, FAILED, stdout)
        self.assertIn(f"block {bad[0]} cannot be read".encode(), stdout)
        status, stdout, _, _ = self.same_for_every_thread_count("check", self.image)
        self.assertEqual(status, CHECK_DAMAGED)
        problems = [line for line in stdout.splitlines() if line.startswith(b"block ")]
        self.assertEqual([int(line.split()[1].rstrip(b":")) for line in problems], bad)

    def test_check_reports_entry_and_stream_problems_in_block_order(self):
        # Stream damage in some blocks, a map entry pointing past the end of
        # the file in others: the lines must come in block order.
        bad = self.damage([10, 12, 1500, 2500])
        image = imagefile.Image(self.image)
        with open(self.image, "r+b") as f:
            for b in (11, 1499, 2600):
                f.seek(image.header.map_offset + 8 * b)
                f.write(imagefile.encode_entry(1 << 40, 100))
        status, stdout, _, _ = self.same_for_every_thread_count("check", self.image)
        self.assertEqual(status, CHECK_DAMAGED)
        problems = [int(line.split()[1].rstrip(b":")) for line in stdout.splitlines()
                    if line.startswith(b"block ") and b"overlaps" not in line]
        self.assertEqual(problems, sorted(bad + [11, 1499, 2600]))
