"""End-to-end tests of positions beyond 2 GiB and 4 GiB: sources and images
whose data lies there, kept cheap with sparse files (holes cost no disk
space).  The plumbing comes from harness.py and test_dskpak.py."""

import hashlib

import imagefile
from test_dskpak import (DskpakTest as TempDirTest, mixed, noise, program, progress_lines, require_programs,
                         run, summary, text)

GIB = 1 << 30
BLOCK = 4096


def setUpModule():
    require_programs("read_sectors", "pack_diff")


class LargeSourceTest(TempDirTest):
    """A sparse dump a little over 4 GiB, read from just below 2 GiB and 4 GiB
    so that the block reads cross those boundaries."""

    def setUp(self):
        super().setUp()
        self.src = self.path("big.raw")
        with open(self.src, "wb") as f:
            # The start of the file holds data too: a reader that drops the
            # high bits of its positions would pick it up instead.
            f.write(text(4 * BLOCK, seed=50))
            for start, length, seed in ((2 * GIB - 512, 1024, 51), (2 * GIB + 3000, 6000, 52),
                                        (4 * GIB - 512, 1024, 53), (4 * GIB + 6000, 2192, 54)):
                f.seek(start)
                f.write(noise(length, seed=seed))
            f.truncate(4 * GIB + 8192)

    def expected_sectors(self, offset, count):
        with open(self.src, "rb") as f:
            f.seek(offset)
            data = f.read(count * 512)
        return data.ljust(count * 512, b"\0")

    def check_image(self, out, offset, c, h, s):
        self.assert_image_equals_reference(out, imagefile.pack(self.src, offset, c, h, s))
        sectors = c * h * s
        read = run([program("read_sectors"), out, 0, sectors])
        self.assertEqual((read.returncode, read.stderr), (0, b""))
        self.assertEqual(read.stdout, self.expected_sectors(offset, sectors))

    def test_dskpak_reads_across_4_gib(self):
        out = self.path("big.img")
        result = self.dskpak(self.src, out, "-512", 1, 1, 24)
        self.assert_success(result, self.src, out, -512, 1, 1, 24)
        self.check_image(out, 4 * GIB - 512, 1, 1, 24)
        self.assertEqual(imagefile.Image(out).stored_blocks(), [0, 1, 2])

    def test_dskpak_accepts_the_offset_written_unsigned(self):
        # atoi-style conversion of 4294966784 gives the same 32-bit value as -512.
        out = self.path("big.img")
        result = self.dskpak(self.src, out, "4294966784", 1, 1, 24)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.check_image(out, 4 * GIB - 512, 1, 1, 24)

    def test_library_reads_across_2_gib(self):
        out = self.path("big.img")
        result = run([program("pack_diff"), self.src, 2 * GIB - 512, out, "-", 1, 4, 8])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.check_image(out, 2 * GIB - 512, 1, 4, 8)


class LargeImageTest(TempDirTest):
    """An image whose stored blocks lie above 2 GiB, across 4 GiB and above
    4 GiB, written directly in the format with holes in between."""

    def test_blocks_far_into_the_file_read_back(self):
        header = imagefile.Header(compression=imagefile.COMPRESSION_ZLIB, block_size=8,
                                  cylinders=1, heads=1, sectors=40, total_blocks=5)
        data = [text(BLOCK, seed=60), noise(BLOCK, seed=61), text(BLOCK, seed=62), None,
                noise(BLOCK, seed=63)]
        places = [header.data_start, 2 * GIB + 100, 4 * GIB - 1000, None, 5 * GIB + 7]
        blocks = {}
        for i, (block, offset) in enumerate(zip(data, places)):
            if block is not None:
                blocks[i] = (offset, imagefile.compress_block(block))
        self.assertLess(len(blocks[2][1]), BLOCK)  # the block across 4 GiB is deflated
        self.assertEqual(len(blocks[4][1]), BLOCK)  # the one above 5 GiB is raw
        image = self.path("far.img")
        imagefile.write_sparse_image(image, header, blocks)
        reader = imagefile.Image(image)
        self.assertEqual([reader.block(i) for i in range(5)], data)

        front = run([program("read_sectors"), image, 0, 24])
        self.assertEqual((front.returncode, front.stderr), (0, b""))
        self.assertEqual(front.stdout, data[0] + data[1] + data[2])
        back = run([program("read_sectors"), image, 32, 8])
        self.assertEqual((back.returncode, back.stdout), (0, data[4]))
        hole = run([program("read_sectors"), image, 24, 1])
        self.assertEqual((hole.returncode, hole.stdout), (0, bytes(512)))

    def test_difference_image_far_into_the_file_against_its_parent(self):
        """A parent whose blocks lie above 4 GiB serves a child's absent
        blocks, and packing a child against it compares those blocks."""
        header = imagefile.Header(block_size=8, cylinders=1, heads=1, sectors=16, total_blocks=2)
        contents = [noise(BLOCK, seed=70), text(BLOCK, seed=71)]
        parent = self.path("parent.img")
        blocks = {0: (4 * GIB + 4096, imagefile.compress_block(contents[0])),
                  1: (6 * GIB, imagefile.compress_block(contents[1]))}
        header.md5 = hashlib.md5(b"".join(contents)).digest()
        imagefile.write_sparse_image(parent, header, blocks)
        changed = contents[0] + text(BLOCK, seed=72)
        src = self.write("changed.raw", changed)
        child = self.path("child.img")
        result = run([program("pack_diff"), src, 0, child, parent, 1, 1, 16])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(imagefile.Image(child).stored_blocks(), [1])
        self.assert_image_equals_reference(
            child, imagefile.pack(changed, 0, 1, 1, 16, parent=imagefile.Image(parent)))
        read = run([program("read_sectors"), child, 0, 16, parent])
        self.assertEqual((read.returncode, read.stdout), (0, changed))


class ProgressTest(TempDirTest):
    """Whatever progress lines a run prints follow the throttled format:
    never for block 0, increasing block indices below the total, and the
    ratio computed from the output written before that block.  The source
    is large enough that a run usually takes a few half-seconds, but how
    many lines appear depends on the machine, so none at all also passes."""

    BLOCKS = 30000

    def check_lines(self, lines, image_path):
        image = imagefile.Image(image_path)
        ends = [image.header.data_start]
        for _, length in image.entries:
            ends.append(ends[-1] + length)
        previous = 0
        for index, ratio in lines:
            self.assertGreater(index, previous)
            self.assertLess(index, self.BLOCKS)
            self.assertEqual(ratio, 100 - (ends[index] * 100) // (index * BLOCK))
            previous = index

    def test_progress_lines_are_well_formed(self):
        src = self.write("source.raw", mixed(self.BLOCKS, seed=21))
        sectors = self.BLOCKS * 8
        out = self.path("dskpak.img")
        result = self.dskpak(src, out, 0, 1, 1, sectors)
        self.assert_success(result, src, out, 0, 1, 1, sectors)
        self.check_lines(progress_lines(result.stdout[len(summary(src, out, 0, 1, 1, sectors)):]),
                         out)
        # The same on the calling thread alone, which also must not change
        # a byte of the image.
        single = self.path("single.img")
        result = run([program("pack_diff"), src, 0, single, "-", 1, 1, sectors, 8, 1, 0, 1])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        lines = progress_lines(result.stdout)
        self.assertIsNotNone(lines, result.stdout)
        self.check_lines(lines, single)
        self.assertEqual(self.read(single), self.read(out))
