"""End-to-end tests of the dskpak command and of whole-image compression.

The built programs run as processes on real files; their console output is
compared byte for byte, their images with the reference packer of
imagefile.py.  The shared plumbing is in harness.py; this file adds the
exact console texts of dskpak and DskpakTest, which test_dskpak_large.py
uses too.

Helper programs (tests/programs): read_sectors reads sectors through the
library, with an optional parent chain; pack_diff packs with a parent and
with the settings dskpak fixes (block size, compression, flags, threads).
"""

import hashlib
import os
import re
import unittest

import imagefile
from harness import (DSKPAK, TempDirTest, mixed, noise, program, require_programs,
                     run, text, zeros)

USAGE = b"usage: dskpak inputfile outputfile inputoffs cylinders heads sectors\n"
PROGRESS = re.compile(rb"Compressing block (-?\d+)\.\.\. \(ratio=(-?\d+)%\)  \r")


def summary(inputfile, outputfile, inputoffs, cylinders, heads, sectors):
    """The six lines dskpak prints before it starts (numbers as %d)."""
    return (f"Input file:   {inputfile}\n"
            f"Output file:  {outputfile}\n"
            f"Input offset: {inputoffs}\n"
            f"Cylinders:    {cylinders}\n"
            f"Heads:        {heads}\n"
            f"Sectors:      {sectors}\n").encode()


def progress_lines(tail):
    """Splits what follows the summary of a successful run into progress
    lines; returns None when anything else is there."""
    lines = []
    pos = 0
    while pos < len(tail):
        match = PROGRESS.match(tail, pos)
        if match is None:
            return None
        lines.append((int(match.group(1)), int(match.group(2))))
        pos = match.end()
    return lines



class DskpakTest(TempDirTest):
    """A scratch-directory test that runs dskpak."""

    def dskpak(self, inputfile, outputfile, *numbers, cwd=None):
        return run([DSKPAK, inputfile, outputfile, *numbers], cwd=cwd)

    def assert_success(self, result, inputfile, outputfile, inputoffs, c, h, s):
        """Exit 0, nothing on stderr but warnings about the source's fit
        to the geometry, the summary and then only progress lines (each
        ended by a carriage return) on stdout."""
        for line in result.stderr.splitlines():
            self.assertTrue(line.startswith(b"dskpak: warning: "), result.stderr)
        head = summary(inputfile, outputfile, inputoffs, c, h, s)
        self.assertEqual(result.stdout[:len(head)], head)
        self.assertIsNotNone(progress_lines(result.stdout[len(head):]),
                             f"unexpected output after the summary: {result.stdout!r}")
        self.assertEqual(result.returncode, 0)

    def assert_image_equals_reference(self, image_path, expected):
        actual = self.read(image_path)
        if actual == expected:
            return
        # Say where they part, in terms of the format.
        limit = min(len(actual), len(expected))
        first = next((i for i in range(limit) if actual[i] != expected[i]), limit)
        self.fail(f"image differs from the reference at byte {first} "
                  f"(sizes {len(actual)} vs {len(expected)}); "
                  f"header {actual[:imagefile.HEADER_SIZE].hex()} vs "
                  f"{expected[:imagefile.HEADER_SIZE].hex()}")


# ---------------------------------------------------------------------------
# The tests
# ---------------------------------------------------------------------------

BLOCK = 4096
HELPERS = ("read_sectors", "pack_diff")


def setUpModule():
    require_programs(*HELPERS)


class ReferenceModelTest(unittest.TestCase):
    """The reference model itself, on the format's worked examples: the
    other tests are only as good as it is."""

    def test_map_entry_encoding(self):
        for offset, length, raw in ((764, 4096, "01000000 000002FC"),
                                    (764, 2047 * 512, "FFE00000 000002FC"),
                                    (5 << 30, 17, "00011001 40000000")):
            with self.subTest(offset=offset, length=length):
                self.assertEqual(imagefile.encode_entry(offset, length), bytes.fromhex(raw))
                self.assertEqual(imagefile.decode_entry(bytes.fromhex(raw)), (offset, length))

    def test_total_blocks(self):
        for geometry, block_size, total in (((10, 4, 17), 8, 85), ((10, 4, 18), 8, 90),
                                            ((10, 4, 17), 7, 98), ((1, 1, 8), 8, 1)):
            self.assertEqual(imagefile.total_blocks(*geometry, block_size), total)

    def test_block_forms(self):
        for data in (zeros(BLOCK), noise(BLOCK), text(BLOCK)):
            stored = imagefile.compress_block(data)
            self.assertLessEqual(len(stored), BLOCK)
            self.assertEqual(imagefile.decode_block(stored, BLOCK, 1), data)
        self.assertEqual(imagefile.compress_block(noise(BLOCK)), noise(BLOCK))
        bad = imagefile.compress_block(zeros(2 * BLOCK))  # inflates to two blocks
        with self.assertRaises(imagefile.FormatError):
            imagefile.decode_block(bad, BLOCK, 1)
        with self.assertRaises(imagefile.FormatError):
            imagefile.decode_block(imagefile.compress_block(text(BLOCK)), BLOCK, 0)

    def test_empty_pack_is_header_map_and_cookie(self):
        image = imagefile.pack(b"", 0, 10, 4, 17)
        self.assertEqual(len(image), 764)
        self.assertEqual(image[76:756], bytes(680))
        self.assertEqual(image[756:], b"EndOfLis")
        self.assertEqual(image[44:60], imagefile.MD5_OF_NOTHING)


class PackTest(DskpakTest):
    """Packs a source with dskpak and checks the whole result."""

    def pack_and_check(self, source, inputoffs, c, h, s):
        src = self.write("source.raw", source)
        out = self.path("image.img")
        result = self.dskpak(src, out, inputoffs, c, h, s)
        self.assert_success(result, src, out, inputoffs, c, h, s)
        expected = imagefile.pack(source, inputoffs & 0xFFFFFFFF, c, h, s)
        self.assert_image_equals_reference(out, expected)
        return out


class ReferenceOutputTest(PackTest):
    """dskpak writes exactly the bytes the format and the packing rules
    prescribe (level 9, window bits -15, one reset stream per block)."""

    CASES = [
        # name, source, inputoffs, cylinders, heads, sectors
        ("zero", zeros(16 * BLOCK), 0, 2, 4, 16),
        ("random", noise(8 * BLOCK), 0, 1, 8, 8),
        ("text", text(20 * BLOCK), 0, 5, 4, 8),
        ("mixed", mixed(33), 0, 3, 11, 8),
        ("mixed, sector-aligned offset", mixed(21, seed=9), 1536, 4, 5, 8),
        ("mixed, odd offset", mixed(21, seed=10), 100, 4, 5, 8),
        ("last block beyond the geometry", mixed(6, seed=11), 0, 1, 3, 7),
        ("source longer than the geometry", mixed(12, seed=12), 512, 1, 2, 16),
        ("text, ragged end", text(5 * BLOCK + 700), 0, 1, 1, 48),
        ("ragged end after many blocks", mixed(150, seed=13) + text(1000), 0, 1, 1, 1208),
        ("map of several 1024-entry pieces", mixed(40, seed=14), 0, 20, 16, 63),
    ]

    def test_table_of_sources(self):
        for name, source, inputoffs, c, h, s in self.CASES:
            with self.subTest(name):
                out = self.pack_and_check(source, inputoffs, c, h, s)
                image = imagefile.Image(out)
                data = imagefile.image_data(source, inputoffs, c, h, s)
                for i in image.stored_blocks():
                    self.assertEqual(image.block(i), data[i * BLOCK:(i + 1) * BLOCK])

    def test_header_md5_is_md5sum_of_image_data(self):
        for name, source, inputoffs, c, h, s in self.CASES[2:6]:
            with self.subTest(name):
                out = self.pack_and_check(source, inputoffs, c, h, s)
                data_file = self.write("data.bin", imagefile.image_data(source, inputoffs, c, h, s))
                md5sum = run(["md5sum", data_file])
                self.assertEqual(md5sum.returncode, 0)
                self.assertEqual(imagefile.Image(out).header.md5.hex().encode(),
                                 md5sum.stdout.split()[0])

    def test_incompressible_blocks_are_raw_and_compressible_ones_deflated(self):
        source = zeros(BLOCK) + noise(BLOCK) + text(BLOCK)
        image = imagefile.Image(self.pack_and_check(source, 0, 1, 1, 24))
        lengths = [length for _, length in image.entries]
        self.assertLess(lengths[0], 64)
        self.assertEqual(lengths[1], BLOCK)
        self.assertLess(lengths[2], BLOCK)

    def test_existing_output_is_replaced(self):
        source = text(4 * BLOCK)
        out = self.write("image.img", noise(20 * BLOCK))
        src = self.write("source.raw", source)
        result = self.dskpak(src, out, 0, 1, 4, 8)
        self.assert_success(result, src, out, 0, 1, 4, 8)
        self.assert_image_equals_reference(out, imagefile.pack(source, 0, 1, 4, 8))

    def test_image_is_not_writable_and_reads_back(self):
        source = mixed(10, seed=5)
        out = self.pack_and_check(source, 0, 10, 1, 8)
        header = imagefile.Image(out).header
        self.assertEqual(header.flags, 0)
        self.assertEqual(header.parent_md5, bytes(16))
        read = run([program("read_sectors"), out, 0, 80])
        self.assertEqual((read.returncode, read.stderr), (0, b""))
        self.assertEqual(read.stdout, source)


class ShortSourceTest(PackTest):
    """Sources that end before the geometry does."""

    def test_two_and_a_half_blocks(self):
        source = noise(2 * BLOCK + BLOCK // 2)
        image = imagefile.Image(self.pack_and_check(source, 0, 1, 1, 80))
        self.assertEqual(image.header.total_blocks, 10)
        self.assertEqual(image.stored_blocks(), [0, 1, 2])
        self.assertEqual(image.block(2), source[2 * BLOCK:] + zeros(BLOCK // 2))
        padded = source + zeros(BLOCK // 2)
        self.assertEqual(image.header.md5, hashlib.md5(padded).digest())

    def test_offset_at_or_past_the_end_stores_nothing(self):
        for inputoffs in (BLOCK, BLOCK + 1, 100000):
            with self.subTest(inputoffs=inputoffs):
                out = self.pack_and_check(noise(BLOCK), inputoffs, 2, 2, 8)
                image = imagefile.Image(out)
                self.assertEqual(image.stored_blocks(), [])
                self.assertEqual(image.header.md5, imagefile.MD5_OF_NOTHING)
                self.assertEqual(os.path.getsize(out), 76 + 8 * 4 + 8)

    def test_geometry_larger_than_source_leaves_blocks_absent(self):
        source = text(5 * BLOCK)
        out = self.pack_and_check(source, 0, 10, 4, 17)
        image = imagefile.Image(out)
        self.assertEqual(image.header.total_blocks, 85)
        self.assertEqual(image.stored_blocks(), [0, 1, 2, 3, 4])
        present = run([program("read_sectors"), out, 0, 40])
        self.assertEqual((present.returncode, present.stdout), (0, source))
        # In no image of a chain that declares no parent: zeros.
        absent = run([program("read_sectors"), out, 40, 1])
        self.assertEqual((absent.returncode, absent.stdout), (0, bytes(512)))

    def test_last_block_reads_past_the_geometry(self):
        # 1 x 3 x 7 = 21 sectors in 3 blocks: sectors 21..23 exist in the image.
        source = mixed(4, seed=15)
        out = self.pack_and_check(source, 0, 1, 3, 7)
        tail = run([program("read_sectors"), out, 21, 3])
        self.assertEqual((tail.returncode, tail.stdout), (0, source[21 * 512:24 * 512]))
        beyond = run([program("read_sectors"), out, 24, 1])
        self.assertEqual(beyond.returncode, 13)

    def test_one_by_one_by_eight_example(self):
        fields = bytes.fromhex("0000004C 00000001 00000000 00000001 00000008"
                               " 00000001 00000001 00000001 00000008")
        for name, source in (("incompressible", noise(BLOCK)), ("compressible", text(BLOCK))):
            with self.subTest(name):
                out = self.pack_and_check(source, 0, 1, 1, 8)
                raw = self.read(out)
                self.assertEqual(raw[0:8], b"PkdDrive")
                self.assertEqual(raw[8:44], fields)
                self.assertEqual(raw[44:60], hashlib.md5(source).digest())
                self.assertEqual(raw[60:76], bytes(16))
                self.assertEqual(raw[84:92], b"EndOfLis")
                offset, length = imagefile.decode_entry(raw[76:84])
                self.assertEqual(offset, 92)
                self.assertEqual(len(raw), 92 + length)
                if name == "incompressible":
                    self.assertEqual(length, BLOCK)
                    self.assertEqual(raw[92:], source)
                else:
                    self.assertLess(length, BLOCK)


class ArgumentTest(DskpakTest):
    """The command line: argument count, conversions and every refusal,
    with the exact texts on the exact streams."""

    def setUp(self):
        super().setUp()
        self.source_bytes = text(3 * BLOCK)
        self.src = self.write("source.raw", self.source_bytes)
        self.out = self.path("image.img")

    def assert_refused(self, result, stdout, stderr):
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.stderr, stderr)
        self.assertEqual(result.returncode, 1)

    def test_wrong_argument_count_prints_only_usage(self):
        for args in ([], [self.src], [self.src, self.out, 0, 1, 1],
                     [self.src, self.out, 0, 1, 1, 8, 9]):
            with self.subTest(count=len(args)):
                self.assert_refused(run([DSKPAK, *args]), b"", USAGE)
                self.assertFalse(os.path.exists(self.out))

    def test_missing_input(self):
        missing = self.path("no-such-dump.raw")
        result = self.dskpak(missing, self.out, 0, 1, 1, 8)
        self.assert_refused(result, summary(missing, self.out, 0, 1, 1, 8),
                            f"Can't open source file {missing}!\n".encode())
        self.assertFalse(os.path.exists(self.out))

    def test_zero_or_non_numeric_geometry(self):
        for geometry in (("0", "1", "8"), ("abc", "1", "8"), ("2", "0", "8"),
                         ("2", "x1", "8"), ("2", "1", "0"), ("2", "1", "")):
            with self.subTest(geometry=geometry):
                result = self.dskpak(self.src, self.out, "0", *geometry)
                shown = [int(g) if g.isdigit() else 0 for g in geometry]
                self.assert_refused(result, summary(self.src, self.out, 0, *shown)
                                    + b"Error during compression: 4\n", b"")
                self.assertFalse(os.path.exists(self.out))

    def test_geometry_too_large_for_32_bits(self):
        # 65536 x 65536 x 1 sectors do not fit in 32 bits: refused like a zero.
        result = self.dskpak(self.src, self.out, 0, 65536, 65536, 1)
        self.assert_refused(result, summary(self.src, self.out, 0, 65536, 65536, 1)
                            + b"Error during compression: 4\n", b"")
        self.assertFalse(os.path.exists(self.out))

    def test_numbers_convert_like_atoi(self):
        # text of each number, value it stands for
        cases = [
            (("  512xyz", "+1", " \t3", "8"), (512, 1, 3, 8)),
            (("+1024", "  12xyz", "1", "+7"), (1024, 12, 1, 7)),
            (("007", "2", "\n2", "8.9"), (7, 2, 2, 8)),
            (("-0", "1", "1", "16 sectors"), (0, 1, 1, 16)),
        ]
        for texts, values in cases:
            with self.subTest(texts=texts):
                result = self.dskpak(self.src, self.out, *texts)
                self.assert_success(result, self.src, self.out, *values)
                expected = imagefile.pack(self.source_bytes, *values)
                self.assert_image_equals_reference(self.out, expected)

    def test_negative_offset_is_shown_negative_and_used_unsigned(self):
        result = self.dskpak(self.src, self.out, "-512", 1, 1, 8)
        self.assert_success(result, self.src, self.out, -512, 1, 1, 8)
        # 4294966784 lies far past the end of this source: nothing is stored.
        self.assert_image_equals_reference(
            self.out, imagefile.pack(self.source_bytes, 4294966784, 1, 1, 8))

    def test_output_that_cannot_be_created(self):
        os.mkdir(self.path("a-directory"))
        for out in (self.path("no-such-dir/image.img"), self.path("a-directory")):
            with self.subTest(out=out):
                result = self.dskpak(self.src, out, 0, 1, 1, 24)
                self.assert_refused(result, summary(self.src, out, 0, 1, 1, 24)
                                    + b"Error during compression: 16\n", b"")
        self.assertFalse(os.path.exists(self.path("no-such-dir")))
        self.assertEqual(os.listdir(self.path("a-directory")), [])

    def test_output_naming_the_input_is_refused(self):
        os.symlink(self.src, self.path("symlink.raw"))
        os.link(self.src, self.path("hardlink.raw"))
        before = os.stat(self.src)
        names = [
            (self.src, self.src, None),
            (self.src, self.path("symlink.raw"), None),
            (self.path("symlink.raw"), self.src, None),
            (self.src, self.path("hardlink.raw"), None),
            ("source.raw", "./source.raw", self.dir),
            ("source.raw", self.src, self.dir),
        ]
        for inputfile, outputfile, cwd in names:
            with self.subTest(input=inputfile, output=outputfile):
                result = self.dskpak(inputfile, outputfile, 0, 1, 1, 8, cwd=cwd)
                self.assert_refused(result, summary(inputfile, outputfile, 0, 1, 1, 8),
                                    f"Output file {outputfile} is the input file!\n".encode())
                self.assertEqual(self.read(self.src), self.source_bytes)
                self.assertTrue(os.path.islink(self.path("symlink.raw")))
        after = os.stat(self.src)
        self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))


class DifferenceImageTest(DskpakTest):
    """Images with a parent, made with pack_diff (the library's compression
    with a parent name and a template naming the parent's md5)."""

    C, H, S = 4, 4, 8  # 16 blocks of 8 sectors

    def setUp(self):
        super().setUp()
        self.source = mixed(16, seed=31)
        self.src = self.write("source.raw", self.source)
        self.parent = self.path("parent.img")
        result = self.dskpak(self.src, self.parent, 0, self.C, self.H, self.S)
        self.assertEqual(result.returncode, 0, result.stdout)

    def pack_diff(self, src, dest, parent, *settings, c=C, h=H, s=S, offset=0):
        return run([program("pack_diff"), src, offset, dest, parent, c, h, s, *settings])

    def read_chain(self, count, *chain, first=0):
        return run([program("read_sectors"), *chain[:1], first, count, *chain[1:]])

    def test_same_source_stores_nothing(self):
        child = self.path("child.img")
        result = self.pack_diff(self.src, child, self.parent)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        parent = imagefile.Image(self.parent)
        image = imagefile.Image(child)
        self.assertEqual(image.stored_blocks(), [])
        self.assertEqual(os.path.getsize(child), 76 + 8 * 16 + 8)
        self.assertEqual(image.header.md5, parent.header.md5)
        self.assertEqual(image.header.parent_md5, parent.header.md5)
        self.assertEqual(image.header.flags, imagefile.FLAG_HAS_PARENT)
        self.assert_image_equals_reference(
            child, imagefile.pack(self.source, 0, self.C, self.H, self.S, parent=parent))
        read = self.read_chain(128, child, self.parent)
        self.assertEqual((read.returncode, read.stdout), (0, self.source))

    def test_changed_sectors_store_exactly_their_blocks(self):
        changed = bytearray(self.source)
        for sector in (9, 10, 47, 127):  # blocks 1, 5 and 15
            changed[sector * 512:(sector + 1) * 512] = noise(512, seed=sector)
        changed = bytes(changed)
        src = self.write("changed.raw", changed)
        child = self.path("child.img")
        result = self.pack_diff(src, child, self.parent)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        parent = imagefile.Image(self.parent)
        image = imagefile.Image(child)
        self.assertEqual(image.stored_blocks(), [1, 5, 15])
        self.assertEqual(image.header.md5, hashlib.md5(changed).digest())
        self.assert_image_equals_reference(
            child, imagefile.pack(changed, 0, self.C, self.H, self.S, parent=parent))
        read = self.read_chain(128, child, self.parent)
        self.assertEqual((read.returncode, read.stdout), (0, changed))
        # Without its parent only the held blocks read; sector 0 is absent.
        alone = self.read_chain(1, child)
        self.assertEqual(alone.returncode, 4)
        held = self.read_chain(8, child, first=40)
        self.assertEqual((held.returncode, held.stdout), (0, changed[40 * 512:48 * 512]))
        # A parent of other contents is refused at open.
        other = self.path("other.img")
        self.assertEqual(self.pack_diff(src, other, "-").returncode, 0)
        wrong = self.read_chain(1, child, other)
        self.assertEqual(wrong.returncode, 12)

    def test_parents_that_do_not_match_block_for_block(self):
        """A block is left out only when the parent holds that very block
        with the same block size; every other block is stored."""
        cases = [
            # name, parent settings (geometry, block size), parent source
            ("other block size", dict(c=4, h=4, s=8, bs=4), self.source),
            ("fewer blocks", dict(c=2, h=4, s=8, bs=8), self.source),
        ]
        for name, p, parent_source in cases:
            with self.subTest(name):
                psrc = self.write("psrc.raw", parent_source)
                parent = self.path("p.img")
                made = self.pack_diff(psrc, parent, "-", p["bs"], c=p["c"], h=p["h"], s=p["s"])
                self.assertEqual(made.returncode, 0)
                child = self.path("c.img")
                result = self.pack_diff(self.src, child, parent)
                self.assertEqual(result.returncode, 0)
                expected = imagefile.pack(self.source, 0, self.C, self.H, self.S,
                                          parent=imagefile.Image(parent))
                self.assert_image_equals_reference(child, expected)
        self.assertEqual(imagefile.Image(self.path("c.img")).stored_blocks(), list(range(8, 16)))

    def test_three_level_chain(self):
        """A child of a difference image: blocks the middle image does not
        hold are stored, and reads fall through to the root."""
        middle_source = bytearray(self.source)
        middle_source[3 * BLOCK:4 * BLOCK] = noise(BLOCK, seed=77)
        msrc = self.write("middle.raw", bytes(middle_source))
        middle = self.path("middle.img")
        self.assertEqual(self.pack_diff(msrc, middle, self.parent).returncode, 0)
        self.assertEqual(imagefile.Image(middle).stored_blocks(), [3])
        top_source = bytearray(middle_source)
        top_source[7 * BLOCK + 5] ^= 0xFF
        tsrc = self.write("top.raw", bytes(top_source))
        top = self.path("top.img")
        self.assertEqual(self.pack_diff(tsrc, top, middle).returncode, 0)
        expected = imagefile.pack(bytes(top_source), 0, self.C, self.H, self.S,
                                  parent=imagefile.Image(middle))
        self.assert_image_equals_reference(top, expected)
        # The middle image holds only block 3, so every other block is stored.
        self.assertEqual(imagefile.Image(top).stored_blocks(),
                         [i for i in range(16) if i != 3])
        read = self.read_chain(128, top, middle, self.parent)
        self.assertEqual((read.returncode, read.stdout), (0, bytes(top_source)))

    def test_unusable_parent_reports_cannot_open(self):
        not_image = self.write("not-an-image.img", text(BLOCK))
        for parent in (self.path("missing.img"), not_image):
            with self.subTest(parent=parent):
                result = self.pack_diff(self.src, self.path("child.img"), parent)
                self.assertEqual(result.returncode, 6)

    def test_writable_flag_as_asked(self):
        for flags, parent, expected in ((2, "-", 2), (0, "-", 0), (2, self.parent, 3)):
            with self.subTest(flags=flags, parent=parent):
                out = self.path("w.img")
                self.assertEqual(self.pack_diff(self.src, out, parent, 8, 1, flags).returncode, 0)
                self.assertEqual(imagefile.Image(out).header.flags, expected)


class SettingsTest(DskpakTest):
    """Block sizes, compression and thread counts dskpak does not expose."""

    def test_table_of_settings(self):
        source = mixed(40, seed=41) + text(3000)
        src = self.write("source.raw", source)
        cases = [
            # block size, compression, threads, geometry
            (1, 1, 0, (10, 4, 8)),
            (3, 0, 0, (10, 4, 8)),
            (7, 1, 0, (10, 4, 17)),
            (2047, 1, 0, (2, 1, 2047)),
            (2047, 0, 0, (1, 1, 2047)),
            (8, 1, 1, (21, 1, 16)),
            (8, 1, 4, (21, 1, 16)),
            (16, 0, 3, (21, 1, 16)),
        ]
        for bs, comp, threads, (c, h, s) in cases:
            with self.subTest(block_size=bs, compression=comp, threads=threads):
                out = self.path("image.img")
                result = run([program("pack_diff"), src, 512, out, "-", c, h, s, bs, comp, 0,
                              threads])
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                expected = imagefile.pack(source, 512, c, h, s, block_size=bs, compression=comp)
                self.assert_image_equals_reference(out, expected)
