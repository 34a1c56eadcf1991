"""End-to-end tests of the image lifecycle subcommands of dsktool: create,
compare, map, commit, rebase, amend and reseal, run as processes on real
files.

Chains are three images deep with three block sizes.  What the tools
report and write is checked against an independent reading of the files
with imagefile.py (class DiskReading below): the disk a chain holds, the
image holding each sector, and the digests.  Data is written into images
through the library with the write_sectors helper program.
"""

import hashlib
import json
import os
import random
import resource
import signal
import subprocess
import unittest

import imagefile
from harness import CANNOT_OPEN, FAILED, MODIFIED, OK, USAGE
from harness import DSKTOOL, TempDirTest, dsktool, mixed, noise, program, require, run

SECTOR = 512
# 40 x 4 x 16 = 2560 sectors; block sizes 8, 5 and 16 all divide it.
GEOMETRY = (40, 4, 16)
DISK_SECTORS = 40 * 4 * 16
DISK_BYTES = DISK_SECTORS * SECTOR


def setUpModule():
    require(("dsktool", DSKTOOL), "write_sectors")


def geometry_arg(geometry=GEOMETRY):
    return ",".join(str(n) for n in geometry)


def parent_args(option, parents):
    out = []
    for p in parents:
        out += [option, p]
    return out


class DiskReading:
    """The disk a chain holds, read from the files by imagefile alone:
    each sector comes from the first image, child first, whose own map
    holds its block; a sector no image holds is a hole and reads as zeros
    (every chain read here is complete)."""

    def __init__(self, paths):
        self.paths = list(paths)
        self.images = [imagefile.Image(p) for p in self.paths]
        self._blocks = {}

    @property
    def top(self):
        return self.images[0].header

    def holder(self, sector):
        """(depth, image, block) of the image holding `sector`, or None."""
        for depth, image in enumerate(self.images):
            block = sector // image.header.block_size
            if block < image.header.total_blocks and image.present(block):
                return depth, image, block
        return None

    def block(self, depth, block):
        key = (depth, block)
        if key not in self._blocks:
            self._blocks[key] = self.images[depth].block(block)
        return self._blocks[key]

    def sector(self, s):
        found = self.holder(s)
        if found is None:
            return bytes(SECTOR)
        depth, image, block = found
        within = s - block * image.header.block_size
        return self.block(depth, block)[within * SECTOR:(within + 1) * SECTOR]

    def disk(self, sectors=None):
        """The geometry's sectors (or `sectors` of them)."""
        h = self.top
        count = h.cylinders * h.heads * h.sectors if sectors is None else sectors
        return b"".join(self.sector(s) for s in range(count))

    def digest(self):
        """MD5 of every block of the top image, full blocks, in order."""
        h = self.top
        return hashlib.md5(self.disk(h.total_blocks * h.block_size)).digest()

    def expected_map(self):
        """The runs map must print, built sector by sector from the files:
        consecutive sectors join while the holder's depth and the state stay
        the same and, for raw blocks, the file offsets run on."""
        h = self.top
        complete = not self.images[-1].header.flags & imagefile.FLAG_HAS_PARENT
        runs = []
        for s in range(h.cylinders * h.heads * h.sectors):
            found = self.holder(s)
            if found is None:
                state, depth, offset, name = "absent", len(self.images) - 1, None, None
            else:
                depth, image, block = found
                stored_offset, stored_length = image.entries[block]
                data = self.block(depth, block)
                within = s - block * image.header.block_size
                if data == bytes(len(data)):
                    state, offset = "zero", None
                elif stored_length == image.header.block_bytes:
                    state, offset = "raw", stored_offset + within * SECTOR
                else:
                    state, offset = "compressed", None
                name = self.paths[depth]
            last = runs[-1] if runs else None
            if (last and last["state"] == state and last["depth"] == depth and
                    (state != "raw" or last["offset"] + last["length"] == offset)):
                last["length"] += SECTOR
                continue
            run_ = {"start": s * SECTOR, "length": SECTOR, "depth": depth,
                    "present": state != "absent",
                    "zero": state == "zero" or (state == "absent" and complete),
                    "data": state in ("raw", "compressed"), "compressed": state == "compressed",
                    "state": state, "image": name}
            if state == "raw":
                run_["offset"] = offset
            runs.append(run_)
        return runs


def craft_image(path, block_size, blocks, compression=imagefile.COMPRESSION_ZLIB, flags=0,
                md5=None, parent_md5=bytes(16), raw=(), geometry=GEOMETRY, header_length=76):
    """Writes an image with imagefile's own encoder.  `blocks` maps a block
    index to its data; blocks listed in `raw` are stored raw even in a zlib
    image.  Returns the header's md5."""
    c, hd, s = geometry
    total = imagefile.total_blocks(c, hd, s, block_size)
    md5 = md5 if md5 is not None else hashlib.md5(path.encode()).digest()
    header = imagefile.Header(flags=flags, compression=compression, block_size=block_size,
                              cylinders=c, heads=hd, sectors=s, total_blocks=total, md5=md5,
                              parent_md5=parent_md5, length=header_length)
    encoded = header.encode()  # the fields, then zeros up to the header length
    end = header_length + imagefile.ENTRY_SIZE * total + len(imagefile.COOKIE)
    entries = [bytes(imagefile.ENTRY_SIZE)] * total
    body = bytearray()
    for index in sorted(blocks):
        data = blocks[index]
        assert len(data) == block_size * SECTOR
        stored = data if index in raw else imagefile.compress_block(data, compression)
        entries[index] = imagefile.encode_entry(end, len(stored))
        body += stored
        end += len(stored)
    with open(path, "wb") as f:
        f.write(encoded + b"".join(entries) + imagefile.COOKIE + bytes(body))
    return md5


def flags_of(path):
    return imagefile.Image(path).header.flags


class LifecycleTest(TempDirTest):
    def tool(self, *args):
        return dsktool(*args)

    def ok(self, *args):
        result = dsktool(*args)
        self.assertEqual(result.returncode, OK,
                         f"{args}: {result.stderr.decode(errors='replace')}")
        return result

    def fails(self, status, *args):
        result = dsktool(*args)
        self.assertEqual(result.returncode, status,
                         f"{args}: {result.stdout!r} {result.stderr!r}")
        return result

    def refusals_leave_files(self, cases, files):
        """Each (what, status, args) case fails with its status, and after
        each the files hold what they held before."""
        before = {p: self.read(p) for p in files}
        for what, status, args in cases:
            with self.subTest(what):
                self.fails(status, *args)
                for p in files:
                    self.assertEqual(self.read(p), before[p], p)

    def write_sectors(self, image, first, data, *parents):
        source = self.write(f"w{first}.bin", data)
        result = run([program("write_sectors"), image, first, source, *parents])
        self.assertEqual(result.returncode, 0, result.stderr)

    def verify(self, image, *parents):
        return dsktool("verify", image, *parent_args("--parent", parents)).returncode

    def chain_of_three(self):
        """base (block size 8, packed from mixed data), mid (5) and top (16),
        each overlay created empty by `create --parent` and then written to.
        Returns the three names, top first."""
        data = mixed(DISK_BYTES // 4096, seed=11)
        raw = self.write("base.raw", data)
        base = self.path("base.img")
        self.ok("pack", raw, base, "--geometry", geometry_arg(), "--writable")
        mid, top = self.path("mid.img"), self.path("top.img")
        self.ok("create", mid, "--parent", base, "--block-size", "5")
        self.ok("create", top, "--parent", mid, "--parent", base, "--block-size", "16")
        self.write_sectors(mid, 3, noise(9 * SECTOR, seed=21), base)
        self.write_sectors(mid, 700, noise(40 * SECTOR, seed=22), base)
        self.write_sectors(top, 5, noise(2 * SECTOR, seed=23), mid, base)
        self.write_sectors(top, 1000, bytes(32 * SECTOR), mid, base)
        self.write_sectors(top, 2550, noise(10 * SECTOR, seed=24), mid, base)
        self.ok("reseal", mid, "--parent", base)
        self.ok("rebase", top, "--unsafe", "--parent", mid, "--parent", base)
        self.ok("reseal", top, "--parent", mid, "--parent", base)
        return [top, mid, base]


class CreateTest(LifecycleTest):
    def test_empty_image_has_the_asked_header_and_reads_as_zeros(self):
        cases = [("8 zlib", ["--geometry", "40,4,16"], 8, 1, GEOMETRY),
                 ("5 none", ["--geometry", "40,4,16", "--block-size", "5", "--compression", "none"],
                  5, 0, GEOMETRY),
                 ("odd geometry", ["--geometry", "7,3,11", "--block-size", "16"], 16, 1, (7, 3, 11))]
        for what, options, block_size, compression, geometry in cases:
            with self.subTest(what):
                image = self.path(f"{block_size}-{compression}.img")
                self.ok("create", image, *options)
                img = imagefile.Image(image)
                h = img.header
                self.assertEqual((h.cylinders, h.heads, h.sectors), geometry)
                self.assertEqual((h.block_size, h.compression), (block_size, compression))
                # No digest is made at creation: the md5 field holds an
                # identity, and the modified flag says so until reseal.
                self.assertEqual(h.flags, imagefile.FLAG_WRITABLE | imagefile.FLAG_MODIFIED)
                self.assertEqual(h.parent_md5, bytes(16))
                self.assertEqual(img.stored_blocks(), [])
                self.assertEqual(os.path.getsize(image), h.data_start)
                reading = DiskReading([image])
                self.assertNotEqual(h.md5, reading.digest())
                result = dsktool("verify", image)
                self.assertEqual(result.returncode, MODIFIED)
                self.assertIn(b"was created empty and has no digest yet (flag 0x4); dsktool reseal makes it",
                              result.stdout)
                self.ok("reseal", image)
                self.assertEqual(imagefile.Image(image).header.md5, reading.digest())
                self.assertEqual(self.verify(image), OK)
                c, hd, s = geometry
                zeros = self.write("zeros.raw", bytes(c * hd * s * SECTOR))
                self.ok("compare", image, zeros)
        self.assertEqual([n for n in self.listing() if n.startswith(".")], [])

    def test_size_gives_a_translated_geometry_covering_it(self):
        # (size option, expected geometry); 16 x 63 up to 1024 cylinders,
        # 255 x 63 beyond.
        cases = [("1M", (3, 16, 63)), ("516096", (1, 16, 63)), ("516097", (2, 16, 63)),
                 ("100M", (204, 16, 63)), ("504M", (1024, 16, 63)), ("505M", (65, 255, 63))]
        for size, geometry in cases:
            with self.subTest(size):
                image = self.path("sized.img")
                out = self.ok("create", image, "--size", size).stdout.decode()
                h = imagefile.Image(image).header
                self.assertEqual((h.cylinders, h.heads, h.sectors), geometry)
                self.assertIn("geometry " + geometry_arg(geometry), out)

    def test_overlay_on_a_chain_takes_the_parents_digest_and_geometry(self):
        top, mid, base = self.chain_of_three()
        overlay = self.path("overlay.img")
        report = json.loads(self.ok("create", overlay, "--parent", top, "--parent", mid,
                                    "--parent", base, "--json").stdout)
        img = imagefile.Image(overlay)
        h, parent = img.header, imagefile.Image(top).header
        self.assertEqual(report, {
            "image": overlay, "parent": top, "md5": h.md5.hex(),
            "geometry": {"cylinders": h.cylinders, "heads": h.heads, "sectors": h.sectors},
            "bytes": h.cylinders * h.heads * h.sectors * SECTOR,
            "block_size": h.block_size, "compression": "zlib"})
        self.assertEqual(h.flags, imagefile.FLAG_HAS_PARENT | imagefile.FLAG_WRITABLE | imagefile.FLAG_MODIFIED)
        self.assertEqual(h.parent_md5, parent.md5)
        self.assertEqual((h.cylinders, h.heads, h.sectors, h.block_size, h.compression),
                         (parent.cylinders, parent.heads, parent.sectors, parent.block_size,
                          parent.compression))
        self.assertEqual(img.stored_blocks(), [])
        self.assertEqual(self.verify(overlay, top, mid, base), MODIFIED)
        self.ok("reseal", overlay, "--parent", top, "--parent", mid, "--parent", base)
        self.assertEqual(imagefile.Image(overlay).header.md5, DiskReading([overlay, top, mid, base]).digest())
        self.assertEqual(self.verify(overlay, top, mid, base), OK)
        self.ok("compare", overlay, top, "--parent-a", top, "--parent-a", mid, "--parent-a", base,
                "--parent-b", mid, "--parent-b", base)

        # A block size of its own: same disk, its own digest.
        small = self.path("small.img")
        self.ok("create", small, "--parent", top, "--parent", mid, "--parent", base,
                "--block-size", "1", "--compression", "none")
        h = imagefile.Image(small).header
        self.assertEqual((h.block_size, h.compression, h.total_blocks), (1, 0, DISK_SECTORS))
        self.assertNotEqual(h.md5, imagefile.Image(overlay).header.md5, "two images, one identity")

    def test_refusals(self):
        raw = self.write("data.raw", noise(DISK_BYTES, seed=5))
        base = self.path("base.img")
        self.ok("pack", raw, base, "--geometry", geometry_arg())
        child = self.path("child.img")
        self.ok("create", child, "--parent", base, "--block-size", "16")
        notes = self.write("notes.txt", b"keep me\n")
        cases = [
            ("no geometry", USAGE, ["create", self.path("n.img")], None),
            ("geometry and size", USAGE,
             ["create", self.path("n.img"), "--geometry", "1,1,1", "--size", "1M"], None),
            ("bad compression", USAGE,
             ["create", self.path("n.img"), "--geometry", "1,1,1", "--compression", "lz"], None),
            ("block size 0", USAGE,
             ["create", self.path("n.img"), "--geometry", "1,1,1", "--block-size", "0"], None),
            ("size beyond the format", FAILED,
             ["create", self.path("n.img"), "--size", "2T"], "does not fit"),
            ("geometry beyond the format", FAILED,
             ["create", self.path("n.img"), "--geometry", "65536,65536,2"], "does not fit"),
            ("missing parent", CANNOT_OPEN,
             ["create", self.path("n.img"), "--parent", self.path("nope.img")], "nope.img"),
            ("parent is not an image", CANNOT_OPEN,
             ["create", self.path("n.img"), "--parent", raw], "not a disk image"),
            ("chain not complete", CANNOT_OPEN,
             ["create", self.path("n.img"), "--parent", child], "give its parent"),
            ("blocks beyond the parent", FAILED,
             ["create", self.path("n.img"), "--parent", base, "--block-size", "3"], "beyond"),
            ("over its parent", FAILED, ["create", base, "--parent", base], "is the input"),
            ("over a file that is not an image", FAILED,
             ["create", notes, "--geometry", "1,1,1"], "--force"),
        ]
        before = {p: self.read(p) for p in (raw, base, child, notes)}
        for what, status, args, message in cases:
            with self.subTest(what):
                result = self.fails(status, *args)
                if message:
                    self.assertIn(message, result.stderr.decode())
                self.assertFalse(os.path.exists(self.path("n.img")))
        for p, content in before.items():
            self.assertEqual(self.read(p), content, p)
        self.assertEqual([n for n in self.listing() if n.startswith(".")], [])

        self.ok("create", notes, "--geometry", "1,1,1", "--force")
        self.assertEqual(imagefile.Image(notes).header.total_blocks, 1)


class AmendResealTest(LifecycleTest):
    def test_amend_changes_only_the_writable_flag(self):
        for length in (76, 80):
            with self.subTest(header_length=length):
                image = self.path(f"h{length}.img")
                craft_image(image, 8, {1: noise(4096, seed=1)}, flags=imagefile.FLAG_WRITABLE,
                            header_length=length)
                before = self.read(image)
                self.ok("amend", image, "--read-only")
                after = self.read(image)
                self.assertEqual(after[:16] + after[20:], before[:16] + before[20:])
                self.assertEqual(flags_of(image), 0)
                report = json.loads(self.ok("amend", image, "--writable", "--json").stdout)
                self.assertEqual(report, {"image": image, "writable": True})
                self.assertEqual(self.read(image), before)
                self.assertEqual(imagefile.Image(image).header.length, length)

    def test_amend_writable_lets_the_library_write(self):
        raw = self.write("d.raw", noise(DISK_BYTES, seed=3))
        image = self.path("ro.img")
        self.ok("pack", raw, image, "--geometry", geometry_arg())
        source = self.write("s.bin", noise(SECTOR, seed=4))
        self.assertNotEqual(run([program("write_sectors"), image, 0, source]).returncode, 0)
        self.ok("amend", image, "--writable")
        self.write_sectors(image, 0, self.read(source))
        self.assertEqual(DiskReading([image]).sector(0), self.read(source))

    def test_reseal_stores_the_digest_of_what_the_chain_reads(self):
        top, mid, base = self.chain_of_three()
        self.write_sectors(top, 64, noise(16 * SECTOR, seed=31), mid, base)
        self.assertIn(self.verify(top, mid, base), (FAILED, MODIFIED))
        # A mark left by an earlier writer is cleared too.
        with open(top, "r+b") as f:
            f.seek(16)
            f.write((flags_of(top) | 0x4).to_bytes(4, "big"))
        result = self.ok("reseal", top, "--parent", mid, "--parent", base, "--json")
        report = json.loads(result.stdout)
        h = imagefile.Image(top).header
        self.assertEqual(h.md5, DiskReading([top, mid, base]).digest())
        self.assertEqual(report["md5"], h.md5.hex())
        self.assertTrue(report["was_modified"])
        self.assertEqual(h.flags & 0x4, 0)
        self.assertEqual(self.verify(top, mid, base), OK)

    def test_reseal_keeps_a_long_header_and_its_map(self):
        image = self.path("long.img")
        craft_image(image, 8, {0: noise(4096, seed=8), 5: bytes(4096)}, flags=0x4,
                    header_length=80)
        before = self.read(image)
        self.ok("reseal", image)
        after = self.read(image)
        self.assertEqual(after[:16] + after[20:44] + after[60:], before[:16] + before[20:44] + before[60:])
        h = imagefile.Image(image).header
        self.assertEqual((h.length, h.flags), (80, 0))
        self.assertEqual(h.md5, DiskReading([image]).digest())

    def test_refusals(self):
        raw = self.write("d.raw", noise(DISK_BYTES, seed=6))
        base = self.path("base.img")
        self.ok("pack", raw, base, "--geometry", geometry_arg(), "--writable")
        child = self.path("child.img")
        self.ok("create", child, "--parent", base)
        damaged = self.path("damaged.img")
        craft_image(damaged, 8, {2: noise(4096, seed=9)}, raw={2})
        with open(damaged, "r+b") as f:  # the raw block's bytes run past the end
            f.truncate(os.path.getsize(damaged) - 100)
        cases = [
            ("amend without a flag", USAGE, ["amend", base]),
            ("amend with both flags", USAGE, ["amend", base, "--writable", "--read-only"]),
            ("amend a missing file", CANNOT_OPEN, ["amend", self.path("none.img"), "--writable"]),
            ("amend a raw file", CANNOT_OPEN, ["amend", raw, "--writable"]),
            ("reseal without the parent", CANNOT_OPEN, ["reseal", child]),
            ("reseal on the wrong parent", CANNOT_OPEN, ["reseal", child, "--parent", damaged]),
            ("reseal a raw file", CANNOT_OPEN, ["reseal", raw]),
            ("reseal an unreadable block", FAILED, ["reseal", damaged]),
        ]
        self.refusals_leave_files(cases, (raw, base, child, damaged))


class CompareTest(LifecycleTest):
    def test_verdicts_and_first_differing_sector(self):
        top, mid, base = self.chain_of_three()
        chain = ["--parent-a", mid, "--parent-a", base]
        disk = DiskReading([top, mid, base]).disk()
        same = self.write("same.raw", disk)
        flat = self.path("flat.img")
        self.ok("flatten", top, flat, "--parent", mid, "--parent", base)

        def edited(sector, byte=17):
            out = bytearray(disk)
            out[sector * SECTOR + byte] ^= 0xFF
            return self.write(f"edit{sector}.raw", bytes(out))

        cases = [
            ("chain and its disk", [top, same, *chain], OK, None),
            ("chain and its flattened image", [top, flat, *chain], OK, None),
            ("raw and raw", [same, same], OK, None),
            ("first sector", [top, edited(0), *chain], FAILED, 0),
            ("inside a block of 16", [top, edited(1003), *chain], FAILED, 1003),
            ("last sector", [top, edited(DISK_SECTORS - 1, 511), *chain], FAILED, DISK_SECTORS - 1),
            ("parent alone", [mid, top, "--parent-a", base, "--parent-b", mid, "--parent-b", base],
             FAILED, 5),
            ("raw one sector short", [self.write("short.raw", disk[:-SECTOR]), top,
                                      "--parent-b", mid, "--parent-b", base], FAILED,
             DISK_SECTORS - 1),
            ("raw with a partial sector more", [self.write("long.raw", disk + b"x"), flat], FAILED,
             DISK_SECTORS),
        ]
        for what, args, status, sector in cases:
            with self.subTest(what):
                text = self.fails(status, "compare", *args).stdout.decode()
                report = json.loads(self.fails(status, "compare", *args, "--json").stdout)
                self.assertEqual(report["same"], status == OK)
                if sector is None:
                    self.assertIn("are the same", text)
                    self.assertIsNone(report["first_difference"])
                else:
                    self.assertIn(f"first difference at sector {sector} ", text)
                    self.assertEqual(report["first_difference"],
                                     {"sector": sector, "offset": sector * SECTOR})

    def test_sizes_are_reported(self):
        raw = self.write("a.raw", bytes(1000))
        image = self.path("small.img")
        self.ok("create", image, "--geometry", "1,1,2")
        result = self.fails(FAILED, "compare", image, raw)
        self.assertIn(f"{image} is 1024 bytes, {raw} is 1000 bytes", result.stdout.decode())
        report = json.loads(self.fails(FAILED, "compare", image, raw, "--json").stdout)
        self.assertEqual((report["a"]["bytes"], report["b"]["bytes"]), (1024, 1000))
        self.assertEqual((report["a"]["image"], report["b"]["image"]), (True, False))
        self.assertEqual(report["first_difference"]["sector"], 1)

    def test_refusals(self):
        top, mid, base = self.chain_of_three()
        raw = self.write("r.raw", bytes(DISK_BYTES))
        cases = [
            ("missing file", [self.path("none.raw"), raw], "none.raw"),
            ("chain not given", [top, raw], "give its parent"),
            ("chain cut short", [top, raw, "--parent-a", mid], "give its parent"),
            ("wrong parent", [top, raw, "--parent-a", base], "does not match"),
            ("parent of a raw file", [raw, top, "--parent-a", base], "raw file"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                result = self.fails(CANNOT_OPEN, "compare", *args)
                self.assertIn(message, result.stderr.decode())
        self.fails(USAGE, "compare", top)


class MapTest(LifecycleTest):
    def crafted_chain(self):
        """Three images of block sizes 4 (top), 8 (mid) and 16 (base), each
        holding raw, compressed and all-zero blocks, some overlapping."""
        rng = random.Random(7)

        def data(size, kind):
            if kind == "zero":
                return bytes(size * SECTOR)
            if kind == "text":
                word = b"block %d " % rng.randrange(1000)
                return (word * (size * SECTOR // len(word) + 1))[:size * SECTOR]
            return rng.randbytes(size * SECTOR)

        base, mid, top = self.path("base.img"), self.path("mid.img"), self.path("top.img")
        base_blocks = {0: data(16, "noise"), 1: data(16, "text"), 2: data(16, "zero"),
                       3: data(16, "noise"), 4: data(16, "noise"), 10: data(16, "text"),
                       159: data(16, "noise")}
        base_md5 = craft_image(base, 16, base_blocks, raw={3, 4})
        mid_blocks = {1: data(8, "text"), 2: data(8, "noise"), 3: data(8, "noise"),
                      8: data(8, "zero"), 21: data(8, "noise"), 300: data(8, "text")}
        mid_md5 = craft_image(mid, 8, mid_blocks, raw={2, 3}, compression=imagefile.COMPRESSION_ZLIB,
                              flags=imagefile.FLAG_HAS_PARENT, parent_md5=base_md5)
        top_blocks = {0: data(4, "noise"), 5: data(4, "zero"), 6: data(4, "noise"),
                      7: data(4, "noise"), 40: data(4, "text"), 639: data(4, "noise")}
        craft_image(top, 4, top_blocks, compression=imagefile.COMPRESSION_NONE,
                    flags=imagefile.FLAG_HAS_PARENT, parent_md5=mid_md5)
        return [top, mid, base]

    def test_runs_match_an_independent_reading(self):
        chains = {"crafted": self.crafted_chain()}
        tmp = self.path("made")
        os.mkdir(tmp)
        self.dir, saved = tmp, self.dir
        try:
            chains["made by the tools"] = self.chain_of_three()
        finally:
            self.dir = saved
        for what, chain in chains.items():
            with self.subTest(what):
                top, parents = chain[0], chain[1:]
                expected = DiskReading(chain).expected_map()
                states = {r["state"] for r in expected}
                if what == "crafted":
                    self.assertEqual(states, {"absent", "zero", "raw", "compressed"})
                    self.assertEqual({r["depth"] for r in expected}, {0, 1, 2})
                got = json.loads(self.ok("map", top, *parent_args("--parent", parents),
                                         "--json").stdout)
                self.assertEqual(got, expected)
                lines = self.ok("map", top, *parent_args("--parent", parents)).stdout.decode()
                rows = [line.split() for line in lines.splitlines()[1:]]
                self.assertEqual(len(rows), len(expected))
                for row, r in zip(rows, expected):
                    self.assertEqual(row[:4], [str(r["start"] // SECTOR), str(r["length"] // SECTOR),
                                               r["state"], str(r["depth"])])
                    self.assertEqual(row[4], r["image"] or "-")
                    if r["state"] == "raw":
                        self.assertEqual(row[5], str(r["offset"]))

    def test_incomplete_chain_leaves_unknown_runs_not_zero(self):
        top, mid, base = self.crafted_chain()
        runs = json.loads(self.ok("map", top, "--parent", mid, "--json").stdout)
        absent = [r for r in runs if not r["present"]]
        self.assertTrue(absent)
        self.assertTrue(all(r["zero"] is False and r["depth"] == 1 for r in absent))
        self.assertEqual(sum(r["length"] for r in runs), DISK_BYTES)

    def test_refusals(self):
        top, mid, base = self.crafted_chain()
        self.fails(CANNOT_OPEN, "map", self.path("none.img"))
        self.fails(CANNOT_OPEN, "map", top, "--parent", base)
        self.fails(CANNOT_OPEN, "map", self.write("r.raw", bytes(4096)))


class CommitTest(LifecycleTest):
    def test_commit_moves_the_data_and_relinks_the_emptied_child(self):
        top, mid, base = self.chain_of_three()
        before = DiskReading([top, mid, base])
        disk, top_digest = before.disk(), imagefile.Image(top).header.md5
        self.assertEqual(top_digest, before.digest())
        held = imagefile.Image(top).stored_blocks()
        self.assertTrue(held)
        base_bytes = self.read(base)

        out = self.ok("commit", top, "--parent", mid, "--parent", base).stdout.decode()
        self.assertIn(f"committed {len(held)} blocks", out)

        child, parent = imagefile.Image(top), imagefile.Image(mid)
        self.assertEqual(child.stored_blocks(), [])
        self.assertEqual(child.header.parent_md5, parent.header.md5)
        self.assertEqual(child.header.md5, top_digest)
        self.assertEqual(child.header.flags & ~imagefile.FLAG_JOURNAL,
                         imagefile.FLAG_HAS_PARENT | imagefile.FLAG_WRITABLE)
        self.assertEqual(parent.header.flags & 0x4, 0)
        self.assertEqual(parent.header.md5, DiskReading([mid, base]).digest())
        self.assertEqual(DiskReading([mid, base]).disk(), disk)
        self.assertEqual(DiskReading([top, mid, base]).disk(), disk)
        self.assertEqual(self.read(base), base_bytes)
        self.assertEqual(self.verify(top, mid, base), OK)
        self.assertEqual([n for n in self.listing() if n.startswith(".")], [])

        # Committing the emptied child again changes no data.
        report = json.loads(self.ok("commit", top, "--parent", mid, "--parent", base,
                                    "--json").stdout)
        self.assertEqual(report, {"child": top, "parent": mid, "blocks": 0,
                                  "md5": imagefile.Image(mid).header.md5.hex()})
        self.assertEqual(DiskReading([mid, base]).disk(), disk)
        self.assertEqual(self.verify(top, mid, base), OK)

    def test_commit_into_a_parent_with_larger_blocks(self):
        top, mid, base = self.chain_of_three()
        disk = DiskReading([mid, base]).disk()
        # mid (blocks of 5) into base (blocks of 8): partial blocks of base merge.
        self.ok("commit", mid, "--parent", base)
        self.assertEqual(DiskReading([base]).disk(), disk)
        self.assertEqual(imagefile.Image(base).header.md5, DiskReading([base]).digest())
        self.assertEqual(self.verify(mid, base), OK)
        # top still names mid, whose digest did not change: its data is the same.
        self.assertEqual(self.verify(top, mid, base), OK)

    def test_interrupted_while_writing_into_the_parent_loses_nothing(self):
        top, mid, base = self.chain_of_three()
        disk = DiskReading([top, mid, base]).disk()
        top_bytes = self.read(top)
        limit = os.path.getsize(mid) + 3000  # room for about one more block of mid

        def small_file_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        result = subprocess.run([DSKTOOL, "commit", top, "--parent", mid, "--parent", base],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=small_file_limit, timeout=600, check=False)
        self.assertEqual(result.returncode, FAILED, result.stderr)
        self.assertIn(f"cannot write {mid}", result.stderr.decode())
        # The child is untouched and still opens on the parent.
        self.assertEqual(self.read(top), top_bytes)
        self.assertEqual(DiskReading([top, mid, base]).disk(), disk)
        self.assertEqual(imagefile.Image(top).header.parent_md5, imagefile.Image(mid).header.md5)
        self.assertEqual([n for n in self.listing() if n.startswith(".")], [])
        # Running it again completes it.
        self.ok("commit", top, "--parent", mid, "--parent", base)
        self.assertEqual(DiskReading([mid, base]).disk(), disk)
        self.assertEqual(self.verify(top, mid, base), OK)

    def test_interrupted_before_the_parent_is_resealed_reseal_finishes_it(self):
        top, mid, base = self.chain_of_three()
        disk = DiskReading([top, mid, base]).disk()
        old_md5, old_flags = imagefile.Image(mid).header.md5, flags_of(mid)
        self.ok("commit", top, "--parent", mid, "--parent", base)
        # The state the last step leaves when interrupted: the data is in
        # the parent and the child replaced, the parent's header not yet
        # rewritten (its old md5, marked modified).
        with open(mid, "r+b") as f:
            f.seek(16)
            f.write((old_flags | 0x4).to_bytes(4, "big"))
            f.seek(44)
            f.write(old_md5)
        self.assertNotEqual(self.verify(top, mid, base), OK)
        self.ok("reseal", mid, "--parent", base)
        self.assertEqual(self.verify(top, mid, base), OK)
        self.assertEqual(DiskReading([top, mid, base]).disk(), disk)

    def test_refusals_leave_every_file_unchanged(self):
        top, mid, base = self.chain_of_three()
        readonly = self.path("ro.img")
        raw = self.write("ro.raw", bytes(DISK_BYTES))
        self.ok("pack", raw, readonly, "--geometry", geometry_arg())
        child = self.path("child.img")
        self.ok("create", child, "--parent", readonly)
        self.write_sectors(child, 0, noise(SECTOR), readonly)
        cases = [
            ("no parent given", USAGE, ["commit", top]),
            ("chain cut short", CANNOT_OPEN, ["commit", top, "--parent", mid]),
            ("wrong parent", CANNOT_OPEN, ["commit", top, "--parent", base]),
            ("read-only parent", FAILED, ["commit", child, "--parent", readonly]),
            ("child as its own parent", FAILED, ["commit", top, "--parent", top]),
        ]
        files = (top, mid, base, readonly, child)
        self.refusals_leave_files(cases, files)


class RebaseTest(LifecycleTest):
    def other_base(self):
        """A stand-alone image of blocks of 1 sector, with data of its own
        and much of base's."""
        data = bytearray(DiskReading([self.path("base.img")]).disk())
        data[0:8192] = noise(8192, seed=41)
        data[DISK_BYTES - 4096:] = bytes(4096)
        raw = self.write("other.raw", bytes(data))
        other = self.path("other.img")
        self.ok("pack", raw, other, "--geometry", geometry_arg(), "--block-size", "1",
                "--compression", "none")
        return other

    def test_rebase_stores_exactly_the_blocks_where_the_chains_differ(self):
        top, mid, base = self.chain_of_three()
        other = self.other_base()
        old = DiskReading([top, mid, base])
        new = DiskReading([other])
        disk = old.disk()
        held = set(imagefile.Image(top).stored_blocks())
        bs = old.top.block_size
        expected = set(held)
        for b in range(old.top.total_blocks):
            sectors = range(b * bs, (b + 1) * bs)
            if b not in held and any(old.sector(s) != new.sector(s) for s in sectors):
                expected.add(b)
        top_header = imagefile.Image(top).header

        out = self.ok("rebase", top, "--parent", other, "--old-parent", mid, "--old-parent", base,
                      "--json")
        self.assertEqual(json.loads(out.stdout), {
            "child": top, "parent": other, "stored_blocks": len(expected - held),
            "parent_md5": imagefile.Image(other).header.md5.hex()})

        after = imagefile.Image(top)
        self.assertEqual(set(after.stored_blocks()), expected)
        self.assertEqual(after.header.parent_md5, imagefile.Image(other).header.md5)
        self.assertEqual(after.header.md5, top_header.md5)
        self.assertEqual(after.header.flags, top_header.flags)
        self.assertEqual(DiskReading([top, other]).disk(), disk)
        self.assertEqual(self.verify(top, other), OK)
        self.ok("compare", top, self.write("disk.raw", disk), "--parent-a", other)

    def test_rebase_of_an_image_without_parent(self):
        raw = self.write("alone.raw", mixed(DISK_BYTES // 4096, seed=51))
        alone = self.path("alone.img")
        self.ok("pack", raw, alone, "--geometry", geometry_arg(), "--writable", "--block-size", "16")
        target = self.path("target.img")
        self.ok("pack", raw, target, "--geometry", geometry_arg())
        # Every block of alone is present; nothing needs storing, only the link.
        out = self.ok("rebase", alone, "--parent", target).stdout.decode()
        self.assertIn("stored 0 blocks where the chains differ", out)
        h = imagefile.Image(alone).header
        self.assertEqual(h.flags & imagefile.FLAG_HAS_PARENT, imagefile.FLAG_HAS_PARENT)
        self.assertEqual(h.parent_md5, imagefile.Image(target).header.md5)
        self.assertEqual(self.verify(alone, target), OK)
        self.ok("compare", alone, raw, "--parent-a", target)

    def test_unsafe_rewrites_only_the_parent_digest(self):
        top, mid, base = self.chain_of_three()
        other = self.other_base()
        before = self.read(top)
        out = self.ok("rebase", top, "--unsafe", "--parent", other).stdout.decode()
        self.assertIn("no data was compared", out)
        after = self.read(top)
        self.assertEqual(after[:60] + after[76:], before[:60] + before[76:])
        self.assertEqual(imagefile.Image(top).header.parent_md5, imagefile.Image(other).header.md5)

    def test_refusals_leave_every_file_unchanged(self):
        top, mid, base = self.chain_of_three()
        other = self.other_base()
        self.ok("amend", mid, "--read-only")
        cases = [
            ("no new parent", USAGE, ["rebase", top, "--old-parent", mid, "--old-parent", base]),
            ("old chain not given", CANNOT_OPEN, ["rebase", top, "--parent", other]),
            ("old chain cut short", CANNOT_OPEN,
             ["rebase", top, "--parent", other, "--old-parent", mid]),
            ("new chain cut short", CANNOT_OPEN,
             ["rebase", top, "--parent", mid, "--old-parent", mid, "--old-parent", base]),
            ("read-only child", FAILED, ["rebase", mid, "--parent", other, "--old-parent", base]),
            ("child in its new chain", FAILED,
             ["rebase", top, "--parent", top, "--old-parent", mid, "--old-parent", base]),
            ("unsafe onto a missing image", CANNOT_OPEN,
             ["rebase", top, "--unsafe", "--parent", self.path("none.img")]),
        ]
        files = (top, mid, base, other)
        self.refusals_leave_files(cases, files)


class InUseTest(LifecycleTest):
    def test_images_served_by_another_process_are_not_changed(self):
        import test_serve
        top, mid, base = self.chain_of_three()
        other = self.path("other.img")
        self.ok("create", other, "--geometry", geometry_arg())
        server = test_serve.ServerProcess(top, "--parent", mid, "--parent", base,
                                          unix_path=self.path("nbd.sock"))
        self.addCleanup(server.stop)
        files = (top, mid, base)
        before = {p: self.read(p) for p in files}
        cases = [
            ("commit", ["commit", top, "--parent", mid, "--parent", base], top),
            ("rebase", ["rebase", top, "--parent", other, "--old-parent", mid,
                        "--old-parent", base], top),
            ("rebase --unsafe", ["rebase", top, "--unsafe", "--parent", other], top),
            ("reseal", ["reseal", mid, "--parent", base], mid),
            ("amend", ["amend", base, "--read-only"], base),
            ("create over it", ["create", top, "--geometry", geometry_arg()], top),
        ]
        for what, args, name in cases:
            with self.subTest(what):
                result = self.fails(FAILED, *args)
                self.assertIn(f"{name}: the file is in use by process {server.proc.pid} (dsktool)",
                              result.stderr.decode())
                for p in files:
                    self.assertEqual(self.read(p), before[p], p)
        # Readers share the images with the server.
        self.ok("map", top, "--parent", mid, "--parent", base)
        self.ok("compare", top, top, *parent_args("--parent-a", [mid, base]),
                *parent_args("--parent-b", [mid, base]))
        self.assertTrue(server.alive())
        self.assertEqual([n for n in self.listing() if n.startswith(".")], [])


class HelpTest(LifecycleTest):
    def test_every_new_subcommand_has_help_and_is_listed(self):
        listing = self.ok("--help").stdout.decode()
        for name in ("create", "compare", "map", "commit", "rebase", "amend", "reseal"):
            with self.subTest(name):
                self.assertIn(name, listing)
                text = self.ok(name, "--help").stdout.decode()
                self.assertIn(f"dsktool {name}", text)


if __name__ == "__main__":
    unittest.main()
