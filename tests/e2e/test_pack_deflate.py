"""dsktool pack's compressor choice and parent chains, through the built
programs: --deflate zlib[:LEVEL] and libdeflate[:LEVEL] give images every
reader decodes (the default stays byte-identical to dskpak), and --parent
repeated from the nearest parent on leaves out exactly the blocks the chain
already reads the same, whatever the chain's block sizes."""

import imagefile
from harness import (CANNOT_OPEN, OK, USAGE, DSKPAK, DSKTOOL, TempDirTest, dsktool, mixed,
                     require, run)

SECTOR = 512


def setUpModule():
    require(("dskpak", DSKPAK), ("dsktool", DSKTOOL))


def geometry(sectors):
    return f"1,1,{sectors}"


class DeflateTest(TempDirTest):
    BLOCKS = 300

    def setUp(self):
        super().setUp()
        self.data = mixed(self.BLOCKS, seed=31)
        self.src = self.write("disk.raw", self.data)
        self.sectors = self.BLOCKS * 8

    def pack(self, out, *extra):
        return dsktool("pack", self.src, self.path(out), "--geometry", geometry(self.sectors), *extra)

    def test_default_and_zlib_9_are_the_bytes_of_dskpak(self):
        ref = self.path("dskpak.img")
        result = run([DSKPAK, self.src, ref, 0, 1, 1, self.sectors])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for extra in ((), ("--deflate", "zlib"), ("--deflate", "zlib:9"),
                      ("--deflate", "zlib", "--threads", "1")):
            result = self.pack("p.img", *extra)
            self.assertEqual(result.returncode, OK, (extra, result.stderr))
            self.assertEqual(self.read(self.path("p.img")), self.read(ref), extra)

    def test_every_codec_and_level_reads_back_and_verifies(self):
        for choice in ("zlib:1", "zlib:6", "libdeflate", "libdeflate:1", "libdeflate:6",
                       "libdeflate:12"):
            out = f"{choice.replace(':', '_')}.img"
            result = self.pack(out, "--deflate", choice)
            self.assertEqual(result.returncode, OK, (choice, result.stderr))
            image = imagefile.Image(self.path(out))
            # Every stored block decodes on its own as one whole raw
            # deflate stream (or is raw), independently of the library.
            blocks = b"".join(image.block(i) for i in range(self.BLOCKS))
            self.assertEqual(blocks, self.data, choice)
            verify = dsktool("verify", self.path(out))
            self.assertEqual(verify.returncode, OK, (choice, verify.stdout, verify.stderr))
            back = self.path("back.raw")
            extract = dsktool("extract", self.path(out), back)
            self.assertEqual(extract.returncode, OK, (choice, extract.stderr))
            self.assertEqual(self.read(back), self.data, choice)
            one = self.pack("one.img", "--deflate", choice, "--threads", "1")
            self.assertEqual(one.returncode, OK, (choice, one.stderr))
            self.assertEqual(self.read(self.path("one.img")), self.read(self.path(out)),
                             f"{choice}: the thread count changes nothing")

    def test_bad_choices_are_usage_errors_and_create_nothing(self):
        for choice in ("gzip", "zlib:", "zlib:0", "zlib:10", "libdeflate:13", "libdeflate:x",
                       "zlib:9:1", "ZLIB"):
            result = self.pack("bad.img", "--deflate", choice)
            self.assertEqual(result.returncode, USAGE, (choice, result.stderr))
            self.assertIn(b"--deflate", result.stderr, choice)
            self.assertNotIn("bad.img", self.listing(), choice)


class ParentChainTest(TempDirTest):
    """A grandparent with 4-sector blocks covering only the first 192
    sectors, a parent with 16-sector blocks, and a child with 8-sector
    blocks packed against both."""

    SECTORS = 256

    def test_chain_of_three_block_sizes(self):
        a = bytearray(mixed(self.SECTORS // 8, seed=41))
        self.write("a.raw", bytes(a[:192 * SECTOR]))
        r = dsktool("pack", self.path("a.raw"), self.path("grand.img"), "--geometry", "1,1,192",
                    "--block-size", "4")
        self.assertEqual(r.returncode, OK, r.stderr)
        b = bytearray(a)
        b[20 * SECTOR + 5] ^= 0x11
        self.write("b.raw", bytes(b))
        r = dsktool("pack", self.path("b.raw"), self.path("parent.img"), "--geometry",
                    geometry(self.SECTORS), "--block-size", "16", "--parent", self.path("grand.img"))
        self.assertEqual(r.returncode, OK, r.stderr)
        c = bytearray(b)
        c[40 * SECTOR] ^= 1
        c[250 * SECTOR + 9] ^= 0x80
        c[8 * SECTOR:16 * SECTOR] = b[16 * SECTOR:24 * SECTOR]
        self.write("c.raw", bytes(c))
        r = dsktool("pack", self.path("c.raw"), self.path("child.img"), "--geometry",
                    geometry(self.SECTORS), "--parent", self.path("parent.img"),
                    "--parent", self.path("grand.img"), "--deflate", "libdeflate")
        self.assertEqual(r.returncode, OK, r.stderr)

        # Which blocks the chain already reads the same, found independently.
        chain = [imagefile.Image(self.path("parent.img")), imagefile.Image(self.path("grand.img"))]
        expected = []
        for block in range(self.SECTORS // 8):
            try:
                same = imagefile.read_sectors(chain, block * 8, 8) == c[block * 4096:(block + 1) * 4096]
            except LookupError:
                same = False
            if not same:
                expected.append(block)
        self.assertEqual(expected, [1, 5, 31])
        self.assertEqual(imagefile.Image(self.path("child.img")).stored_blocks(), expected)

        back = self.path("back.raw")
        r = dsktool("extract", self.path("child.img"), back, "--parent", self.path("parent.img"),
                    "--parent", self.path("grand.img"))
        self.assertEqual(r.returncode, OK, r.stderr)
        self.assertEqual(self.read(back), bytes(c))

    def test_parents_out_of_order_or_missing_cannot_be_opened(self):
        a = mixed(16, seed=42)
        self.write("a.raw", a)
        for name, parents in (("grand.img", ()), ("parent.img", ("grand.img",))):
            args = [x for p in parents for x in ("--parent", self.path(p))]
            r = dsktool("pack", self.path("a.raw"), self.path(name), "--geometry", "1,1,128", *args)
            self.assertEqual(r.returncode, OK, r.stderr)
        r = dsktool("pack", self.path("a.raw"), self.path("child.img"), "--geometry", "1,1,128",
                    "--parent", self.path("grand.img"), "--parent", self.path("parent.img"))
        self.assertEqual(r.returncode, CANNOT_OPEN, r.stderr)
        self.assertNotIn("child.img", self.listing())
