"""End-to-end tests of `dsktool check` on a table of crafted image files.

Every case starts from a small, clean image packed by dskpak (or built with
imagefile.py), damages one thing, and states the exit status and the lines
check must print.  A final case runs check on many random mutations of a
clean image: whatever the bytes, check must finish with one of its three
statuses (never a crash, which under the sanitizer build is also a report).
"""

import os
import random
import struct
import unittest

import imagefile
from harness import CANNOT_OPEN
from harness import TempDirTest, mixed, run

DSKTOOL = os.environ.get("DSKTOOL", "")
DSKPAK = os.environ.get("DSKPAK", "")

GEOMETRY = (5, 2, 16)  # 160 sectors = 20 blocks of 8
BLOCKS = 20
CLEAN, DAMAGED, DEAD_SPACE = 0, 2, 3


def setUpModule():
    missing = [f"{n} ({p or 'not set'})" for n, p in (("dsktool", DSKTOOL), ("dskpak", DSKPAK))
               if not p or not os.access(p, os.X_OK)]
    if missing:
        print("SKIPPED-ALL: programs not built: " + ", ".join(missing), flush=True)
        raise unittest.SkipTest("programs not built")


def entry_at(index):
    return imagefile.HEADER_SIZE + imagefile.ENTRY_SIZE * index


def set_entry(raw, index, offset, length):
    raw[entry_at(index):entry_at(index) + 8] = imagefile.encode_entry(offset, length)


def set_field(raw, position, value):
    """Header field `position` (0 = length ... 8 = sectors)."""
    struct.pack_into(">I", raw, 8 + 4 * position, value)


LENGTH, VERSION, FLAGS, COMPRESSION, BLOCK_SIZE, TOTAL, CYLINDERS = range(7)


class CheckTest(TempDirTest):
    def setUp(self):
        super().setUp()
        source = self.write("disk.raw", mixed(BLOCKS, seed=21, block_bytes=4096))
        self.clean_path = self.path("clean.img")
        result = run([DSKPAK, source, self.clean_path, 0, *GEOMETRY])
        self.assertEqual(result.returncode, 0)
        self.clean = self.read(self.clean_path)
        self.parsed = imagefile.Image(self.clean_path)
        self.entries = self.parsed.entries
        # Blocks by how they are stored, to aim the damage.
        self.compressed = [i for i, (o, n) in enumerate(self.entries) if 0 < n < 4096]
        self.raw_blocks = [i for i, (o, n) in enumerate(self.entries) if n == 4096]
        self.assertTrue(self.compressed and self.raw_blocks)

    def check(self, data):
        path = self.write("case.img", bytes(data))
        result = run([DSKTOOL, "check", path])
        return result.returncode, result.stdout.decode().splitlines(), result.stderr

    def mutated(self, change):
        raw = bytearray(self.clean)
        out = change(raw)
        return raw if out is None else out

    def test_clean_image(self):
        status, lines, _ = self.check(self.clean)
        self.assertEqual(status, CLEAN)
        self.assertEqual(lines, ["dead space: 0 bytes", "check: clean"])

    def test_dead_space_only(self):
        cases = {
            "garbage after the last block": lambda r: r + b"x" * 777,
            "a block moved to the end": self.move_block_to_end,
        }
        for name, change in cases.items():
            with self.subTest(name):
                status, lines, _ = self.check(self.mutated(change))
                self.assertEqual(status, DEAD_SPACE, lines)
                self.assertRegex(lines[-1], r"^check: clean, \d+ dead bytes$")

    def move_block_to_end(self, raw):
        index = self.compressed[0]
        offset, length = self.entries[index]
        new_offset = len(raw)
        raw += raw[offset:offset + length]
        set_entry(raw, index, new_offset, length)

    def test_damage_table(self):
        c = self.compressed[1]
        r = self.raw_blocks[0]
        c_off, c_len = self.entries[c]
        r_off, _ = self.entries[r]
        other = self.compressed[2]
        o_off, o_len = self.entries[other]
        size = len(self.clean)
        data_start = entry_at(BLOCKS) + 8

        def garbage_in(offset, length):
            def change(raw):
                raw[offset:offset + length] = bytes((i * 37 + 11) & 0xFF for i in range(length))
            return change

        def short_stream(raw):
            # A valid deflate stream of half a block.
            stored = imagefile.compress_block(bytes(2048))
            raw[c_off:c_off + len(stored)] = stored
            set_entry(raw, c, c_off, len(stored))

        cases = [
            # (name, change, lines that must appear)
            ("file shorter than a header", lambda raw: raw[:50],
             ["header: the file is shorter than the 76-byte header"]),
            ("empty file", lambda raw: bytearray(), ["header: the file is shorter than the 76-byte header"]),
            ("wrong signature", lambda raw: raw.__setitem__(slice(0, 8), b"PkdDrivX"),
             ["header: no image signature"]),
            ("header length below 76", lambda raw: set_field(raw, LENGTH, 40),
             ["header: length 40 is below 76"]),
            ("unknown version", lambda raw: set_field(raw, VERSION, 9), ["header: unknown format version 9"]),
            ("unknown compression", lambda raw: set_field(raw, COMPRESSION, 7),
             ["header: unknown compression 7"]),
            ("block size zero", lambda raw: set_field(raw, BLOCK_SIZE, 0),
             ["header: block size 0 is outside 1 to 2047"]),
            ("block size too large", lambda raw: set_field(raw, BLOCK_SIZE, 5000),
             ["header: block size 5000 is outside 1 to 2047"]),
            ("total blocks wrong", lambda raw: set_field(raw, TOTAL, 19),
             ["header: total blocks 19 (the geometry needs 20)"]),
            ("zero cylinders", lambda raw: set_field(raw, CYLINDERS, 0), ["header: a zero in the geometry"]),
            ("parent flag without parent digest", lambda raw: set_field(raw, FLAGS, 1),
             ["header: has-parent flag with an all-zero parent digest"]),
            ("map cut short", lambda raw: raw[:entry_at(10)],
             [f"map: the file ({entry_at(10)} bytes) is shorter than the block map and cookie "
              f"({data_start} bytes)"]),
            ("huge total blocks", lambda raw: set_field(raw, TOTAL, 0xFFFFFFFF),
             ["header: total blocks 4294967295 (the geometry needs 20)"]),
            ("cookie damaged", lambda raw: raw.__setitem__(slice(entry_at(BLOCKS), entry_at(BLOCKS) + 3), b"end"),
             ["map: no end-of-list cookie after the block map"]),
            ("offset zero, length set", lambda raw: set_entry(raw, c, 0, c_len),
             [f"block {c}: map entry with offset 0 and length {c_len}"]),
            ("offset set, length zero", lambda raw: set_entry(raw, c, c_off, 0),
             [f"block {c}: map entry with offset {c_off} and length 0"]),
            ("inside the header", lambda raw: set_entry(raw, c, 10, c_len),
             [f"block {c}: stored at 10, inside the header, map or cookie"]),
            ("inside the cookie", lambda raw: set_entry(raw, c, data_start - 4, c_len),
             [f"block {c}: stored at {data_start - 4}, inside the header, map or cookie"]),
            ("beyond the end of the file", lambda raw: set_entry(raw, c, size - 5, c_len),
             [f"block {c}: stored at {size - 5} with length {c_len}, beyond the end of the file"]),
            ("far beyond the end", lambda raw: set_entry(raw, c, (1 << 44) - 1, c_len),
             [f"block {c}: stored at {(1 << 44) - 1} with length {c_len}, beyond the end of the file"]),
            ("length above the block size", lambda raw: set_entry(raw, c, c_off, 5000),
             [f"block {c}: stored length 5000 exceeds the block size 4096"]),
            ("overlapping blocks", lambda raw: set_entry(raw, other, c_off + 1, o_len),
             [f"block {other}: overlaps block {c}"]),
            ("garbage stream", garbage_in(c_off, c_len),
             [f"block {c}: does not decode to one block: a stored block does not decompress to "
              "exactly one block (code 14)"]),
            ("stream of half a block", short_stream,
             [f"block {c}: does not decode to one block: a stored block does not decompress to "
              "exactly one block (code 14)"]),
            ("raw block shortened in an uncompressed image", self.uncompressed_short(r, r_off),
             [f"block {r}: stored length 4000 in an uncompressed image"]),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                status, lines, stderr = self.check(self.mutated(change))
                self.assertEqual(status, DAMAGED, lines)
                for line in expected:
                    self.assertIn(line, lines)
                self.assertRegex(lines[-1], r"^check: damaged, (1 problem|\d+ problems)$")
                self.assertEqual(stderr, b"")

    def uncompressed_short(self, index, offset):
        def change(raw):
            set_field(raw, COMPRESSION, imagefile.COMPRESSION_NONE)
            set_entry(raw, index, offset, 4000)
        return change

    def test_every_damaged_block_is_listed(self):
        raw = bytearray(self.clean)
        targets = self.compressed[:4]
        for index in targets:
            offset, length = self.entries[index]
            raw[offset:offset + length] = b"\xff" * length
        status, lines, _ = self.check(raw)
        self.assertEqual(status, DAMAGED)
        listed = sorted(int(l.split()[1].rstrip(":")) for l in lines if l.startswith("block "))
        self.assertEqual(listed, targets)
        self.assertEqual(lines[-1], f"check: damaged, {len(targets)} problems")
        self.assertGreater(len(targets), 1)

    def test_a_block_stored_over_a_live_journal_record(self):
        # An image a writer left with unflushed records (blocks 1, 3, 4 and
        # 5 rewritten); block 0 keeps its entry in the map in place.
        fixture = os.path.join(os.path.dirname(__file__), "..", "fixtures", "unflushed_journal.img")
        with open(fixture, "rb") as f:
            raw = bytearray(f.read())
        status, lines, _ = self.check(raw)
        self.assertEqual(status, DEAD_SPACE, lines)
        self.assertIn("journal: 4 blocks newer than the map in place", lines)
        anchor = entry_at(6) + 8
        slots = [struct.unpack_from(">QQQ", raw, anchor + 512 * s + 8) for s in (0, 1)]
        start = max(slots)[2]
        self.assertEqual(raw[start:start + 8], b"DskJrnl1")
        for offset, length in ((start, 48), (start - 10, 20), (start + 47, 100)):
            with self.subTest(offset=offset, length=length):
                changed = bytearray(raw)
                set_entry(changed, 0, offset, length)
                status, lines, _ = self.check(changed)
                self.assertEqual(status, DAMAGED, lines)
                self.assertIn(f"block 0: stored over the live journal's record at {start}", lines)
        # Right after the record (where an inline form goes) is no problem of
        # that kind.
        changed = bytearray(raw)
        set_entry(changed, 0, start + 48, 20)
        _, lines, _ = self.check(changed)
        self.assertFalse([l for l in lines if "live journal's record" in l], lines)

    def test_library_refuses_what_check_calls_damaged(self):
        raw = bytearray(self.clean)
        set_entry(raw, self.compressed[0], 10, 20)
        path = self.write("bad.img", bytes(raw))
        result = run([DSKTOOL, "info", path])
        self.assertEqual(result.returncode, CANNOT_OPEN)
        self.assertIn(b"(code 3)", result.stderr)
        self.assertEqual(run([DSKTOOL, "check", path]).returncode, DAMAGED)

    def test_missing_file(self):
        result = run([DSKTOOL, "check", self.path("none.img")])
        self.assertEqual(result.returncode, CANNOT_OPEN)
        self.assertIn(b"none.img: no such file (errno 2)", result.stderr)

    def test_random_mutations_never_crash(self):
        rng = random.Random(1234)
        statuses = set()
        for round_ in range(150):
            raw = bytearray(self.clean)
            for _ in range(rng.randrange(1, 6)):
                kind = rng.randrange(4)
                if kind == 0:  # flip bytes anywhere in the header and map
                    raw[rng.randrange(data_start_of(raw))] ^= rng.randrange(1, 256)
                elif kind == 1:  # flip bytes in the stored blocks
                    raw[rng.randrange(len(raw))] ^= rng.randrange(1, 256)
                elif kind == 2:  # truncate
                    del raw[rng.randrange(len(raw) + 1):]
                    if not raw:
                        break
                else:  # a random map entry
                    index = rng.randrange(BLOCKS)
                    if entry_at(index) + 8 <= len(raw):
                        set_entry(raw, index, rng.randrange(1 << 44), rng.randrange(1 << 20))
            with self.subTest(round=round_):
                status, lines, _ = self.check(raw)
                self.assertIn(status, (CLEAN, DAMAGED, DEAD_SPACE), lines)
                self.assertTrue(lines and lines[-1].startswith("check: "))
                statuses.add(status)
        self.assertIn(DAMAGED, statuses)


def data_start_of(raw):
    return min(len(raw), entry_at(BLOCKS) + 8)


if __name__ == "__main__":
    unittest.main()
