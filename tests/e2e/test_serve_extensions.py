"""dsktool serve's protocol extensions: structured replies, the
base:allocation metadata context and block status, write zeroes (with
fast zero), trim, FUA and cache, checked with the raw protocol client and
with nbdinfo, nbdcopy, qemu-img and fio.

The disk: 3072 sectors of data (random, then zeros, then text), then 1024
sectors held by no image (the source ended there).
"""

import os
import signal
import struct
import subprocess
import unittest

import imagefile
import test_serve as h

SECTORS = 4096           # the geometry 8 x 16 x 32
STORED = 3072            # sectors the source holds
RANDOM_END = 1536 * h.SECTOR
ZEROS_END = 2304 * h.SECTOR
STORED_END = STORED * h.SECTOR
SIZE = SECTORS * h.SECTOR

# (offset, length, state) of the whole disk, neighbours merged.
DISK_MAP = [(0, RANDOM_END, 0),
            (RANDOM_END, ZEROS_END - RANDOM_END, h.STATE_ZERO),
            (ZEROS_END, STORED_END - ZEROS_END, 0),
            (STORED_END, SIZE - STORED_END, h.STATE_HOLE | h.STATE_ZERO)]


def merged(extents, offset):
    """(offset, length, state) runs from block status descriptors."""
    runs = []
    for length, state in extents:
        if runs and runs[-1][2] == state:
            runs[-1] = (runs[-1][0], runs[-1][1] + length, state)
        else:
            runs.append((offset, length, state))
        offset += length
    return runs


class DiskTestCase(h.ServeTestCase):
    """Each case gets the disk described above, packed writable into
    disk.img; self.data is what it reads."""
    SEED = 31

    def setUp(self):
        super().setUp()
        if not h.have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        raw = self.path("disk.raw")
        self.data = h.make_source(raw, STORED, seed=self.SEED) + bytes(SIZE - STORED_END)
        self.image = self.path("disk.img")
        h.pack_diff(raw, self.image, None, 8, 16, 32, flags=h.FLAG_WRITABLE)


class Extensions(DiskTestCase):

    def test_transmission_flags(self):
        for writable in (False, True):
            with self.subTest(writable=writable):
                server = self.serve(self.image, *(["--writable"] if writable else []))
                with h.RawClient(server.address) as c:
                    size, flags, _ = c.structured_handshake(contexts=())
                    self.assertEqual(size, SIZE)
                    always = (h.FLAG_SEND_FLUSH | h.FLAG_SEND_FUA | h.FLAG_CAN_MULTI_CONN |
                              h.FLAG_SEND_CACHE | h.FLAG_SEND_DF)
                    self.assertEqual(flags & always, always)
                    writes = h.FLAG_SEND_TRIM | h.FLAG_SEND_WRITE_ZEROES | h.FLAG_SEND_FAST_ZERO
                    self.assertEqual(flags & writes, writes if writable else 0)
                    self.assertEqual(bool(flags & h.FLAG_READ_ONLY), not writable)
                self.stop_clean(server)

    def test_structured_reads_send_holes_as_holes(self):
        server = self.serve(self.image)
        with h.RawClient(server.address) as c:
            c.structured_handshake()
            for offset, length in ((0, 4096), (STORED_END - 1000, 5000),
                                   (STORED_END, SIZE - STORED_END), (RANDOM_END - 7, 20000),
                                   (SIZE - 1, 1)):
                with self.subTest(offset=offset, length=length):
                    error, data, kinds = c.structured_read(offset, length)
                    self.assertEqual(error, 0)
                    self.assertTrue(data == self.data[offset:offset + length])
                    touches_hole = offset + length > STORED_END
                    self.assertEqual(h.REPLY_TYPE_OFFSET_HOLE in kinds, touches_hole, kinds)
            # Don't fragment: one data chunk, zeros and all.
            error, data, kinds = c.structured_read(STORED_END - 512, 4096, flags=h.CMD_FLAG_DF)
            self.assertEqual((error, kinds), (0, [h.REPLY_TYPE_OFFSET_DATA]))
            self.assertTrue(data == self.data[STORED_END - 512:STORED_END + 3584])
            error, data, kinds = c.structured_read(0, 0)
            self.assertEqual((error, kinds), (0, [h.REPLY_TYPE_NONE]))
            # Refusals of reads are error chunks.
            error, _, kinds = c.structured_read(SIZE, 512)
            self.assertEqual((error, kinds), (h.EINVAL, [h.REPLY_TYPE_ERROR]))
        self.stop_clean(server)

    def test_block_status_follows_the_block_maps(self):
        server = self.serve(self.image)
        with h.RawClient(server.address) as c:
            _, _, ids = c.structured_handshake()
            self.assertEqual(list(ids), [b"base:allocation"])
            error, extents = c.block_status(0, SIZE)
            self.assertEqual(error, 0)
            self.assertEqual(merged(extents, 0), DISK_MAP)
            # Unaligned ranges, a range inside one run, one descriptor only.
            error, extents = c.block_status(RANDOM_END - 100, 1000)
            self.assertEqual((error, extents), (0, [(100, 0), (900, h.STATE_ZERO)]))
            error, extents = c.block_status(STORED_END + 5, 10)
            self.assertEqual((error, extents), (0, [(10, h.STATE_HOLE | h.STATE_ZERO)]))
            error, extents = c.block_status(0, SIZE, flags=h.CMD_FLAG_REQ_ONE)
            self.assertEqual((error, extents), (0, [(RANDOM_END, 0)]))
            for offset, length in ((SIZE, 1), (0, SIZE + 1), (0, 0), (2 ** 64 - 1, 2)):
                self.assertEqual(c.block_status(offset, length)[0], h.EINVAL)
        self.stop_clean(server)

    def test_meta_context_negotiation(self):
        server = self.serve(self.image)
        with h.RawClient(server.address) as c:
            c.greeting()
            c.send_client_flags()
            # Before structured replies: refused.
            kind, found = c.meta_context(h.OPT_SET_META_CONTEXT, [b"base:allocation"])
            self.assertEqual((kind, found), (h.REP_ERR_INVALID, []))
            c.send_option(h.OPT_STRUCTURED_REPLY)
            self.assertEqual(c.option_reply()[1], h.REP_ACK)
            for queries in ([], [b"base:"], [b"base:allocation", b"x-other:thing"]):
                kind, found = c.meta_context(h.OPT_LIST_META_CONTEXT, queries)
                self.assertEqual((kind, found), (h.REP_ACK, [(0, b"base:allocation")]))
            for queries in ([b"x-other:thing"], [b"base:"], []):
                kind, found = c.meta_context(h.OPT_SET_META_CONTEXT, queries)
                self.assertEqual((kind, found), (h.REP_ACK, []))
            kind, found = c.meta_context(h.OPT_SET_META_CONTEXT, [b"base:allocation"],
                                         name=b"elsewhere")
            self.assertEqual(kind, h.REP_ERR_UNKNOWN)
            # The last SET selected nothing: block status is refused.
            self.assertEqual(c.go()[0], h.REP_ACK)
            self.assertEqual(c.block_status(0, 512)[0], h.EINVAL)
            error, data, _ = c.structured_read(0, 512)
            self.assertEqual((error, data), (0, self.data[:512]))
        self.stop_clean(server)

    def test_zeroing_trim_fua_and_cache(self):
        server = self.serve(self.image, "--writable")
        with h.RawClient(server.address) as c:
            c.structured_handshake()
            # Fast zero succeeds only where the maps say zero already.
            self.assertEqual(c.simple_request(h.CMD_WRITE_ZEROES, 0, 8192,
                                              flags=h.CMD_FLAG_FAST_ZERO), h.ENOTSUP)
            self.assertEqual(c.structured_read(0, 8192)[1], self.data[:8192])
            for offset, length in ((RANDOM_END, 65536), (STORED_END, 4096)):
                self.assertEqual(c.simple_request(h.CMD_WRITE_ZEROES, offset, length,
                                                  flags=h.CMD_FLAG_FAST_ZERO), 0)
            # Zeroing data, aligned or not, with and without FUA or NO_HOLE.
            for offset, length, flags in ((4096, 8192, 0), (100, 50, h.CMD_FLAG_FUA),
                                          (ZEROS_END + 10, 5000, h.CMD_FLAG_NO_HOLE)):
                self.assertEqual(c.simple_request(h.CMD_WRITE_ZEROES, offset, length,
                                                  flags=flags), 0)
                self.assertEqual(c.structured_read(offset, length)[1], bytes(length))
                self.assertEqual(c.structured_read(offset - 1, 1)[1],
                                 self.data[offset - 1:offset])
            # Without NO_HOLE the blocks covered whole become holes, as the
            # nbdkit plugin makes them; with it the zeros are stored, even
            # over a hole.
            error, extents = c.block_status(4096, 8192)
            self.assertEqual((error, extents), (0, [(8192, h.STATE_HOLE | h.STATE_ZERO)]))
            self.assertEqual(c.block_status(STORED_END, 4096), (0, [(4096, h.STATE_HOLE | h.STATE_ZERO)]))
            self.assertEqual(c.simple_request(h.CMD_WRITE_ZEROES, STORED_END, 4096,
                                              flags=h.CMD_FLAG_NO_HOLE), 0)
            self.assertEqual(c.block_status(STORED_END, 4096), (0, [(4096, h.STATE_ZERO)]))
            # Trim is advisory; write with FUA; cache; flush.
            self.assertEqual(c.simple_request(h.CMD_TRIM, 0, 4096), 0)
            self.assertEqual(c.write(0, b"persisted", flags=h.CMD_FLAG_FUA), 0)
            self.assertEqual(c.simple_request(h.CMD_CACHE, 0, SIZE), 0)
            self.assertEqual(c.flush(), 0)
            self.assertEqual(c.structured_read(0, 9)[1], b"persisted")
            # Out of range and flags the command does not take.
            self.assertEqual(c.simple_request(h.CMD_WRITE_ZEROES, SIZE - 512, 1024), h.ENOSPC)
            self.assertEqual(c.simple_request(h.CMD_TRIM, SIZE, 1), h.EINVAL)
            self.assertEqual(c.simple_request(h.CMD_WRITE_ZEROES, 0, 512,
                                              flags=h.CMD_FLAG_REQ_ONE), h.EINVAL)
            c.disconnect()
        self.stop_clean(server)
        check = h.run([h.DSKTOOL, "check", self.image], check=False)
        self.assertIn(check.returncode, (0, 3), check.stdout + check.stderr)


class Crash(h.ServeTestCase):
    def test_sigkill_during_writes_keeps_what_was_flushed(self):
        # Rounds of: acknowledged writes, a flush, then writes in flight when
        # the server is killed.  Whatever was flushed is in the image, and
        # the image stays sound (at most dead bytes).
        if not h.have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        raw, image = self.path("c.raw"), self.path("c.img")
        data = bytearray(h.make_source(raw, STORED, seed=51) + bytes(SIZE - STORED_END))
        h.pack_diff(raw, image, None, 8, 16, 32, flags=h.FLAG_WRITABLE)
        half = SIZE // 2
        import random
        rnd = random.Random(5)
        for round_ in range(4):
            server = self.serve(image, "--writable")
            with h.RawClient(server.address) as c:
                c.handshake()
                for i in range(48):
                    offset = rnd.randrange(0, half - 5000)
                    piece = bytes([rnd.randrange(256)]) * rnd.randrange(1, 5000)
                    self.assertEqual(c.write(offset, piece, handle=i), 0)
                    data[offset:offset + len(piece)] = piece
                self.assertEqual(c.flush(), 0)
                burst = b"".join(
                    struct.pack(">IHHQQI", h.REQUEST_MAGIC, 0, h.CMD_WRITE, 1000 + i,
                                half + (i * 40960) % (half - 65536), 65536) + bytes([i]) * 65536
                    for i in range(64))
                c.sock.settimeout(5)
                try:
                    c.send(burst[:len(burst) * (round_ + 1) // 5])
                except OSError:
                    pass
                server.stop(signal.SIGKILL)
            check = h.run([h.DSKTOOL, "check", image], check=False)
            self.assertIn(check.returncode, (0, 3), check.stdout + check.stderr)
            out = self.path("c.out")
            h.run([h.DSKTOOL, "extract", image, out])
            with open(out, "rb") as f:
                self.assertTrue(f.read()[:half] == bytes(data[:half]), "round %d" % round_)


class RealClients(DiskTestCase):
    SEED = 32

    def test_nbdinfo_map_shows_the_zero_regions(self):
        if h.tools_missing("nbdinfo"):
            self.skipTest("nbdinfo not installed")
        server = self.serve(self.image)
        out = h.run(["nbdinfo", "--map", "--json", server.uri()]).stdout
        import json
        runs = [(e["offset"], e["length"], e["type"]) for e in json.loads(out)]
        self.assertEqual(runs, DISK_MAP)
        self.stop_clean(server)

    def test_nbdcopy_and_qemu_img_see_the_same_disk(self):
        missing = h.tools_missing("nbdcopy", "qemu-img")
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        server = self.serve(self.image)
        self.assertTrue(h.nbdcopy_to(server.uri(), self.path("copy.raw")) == self.data)
        h.run(["qemu-img", "convert", "-f", "raw", "-O", "raw", server.uri(),
               self.path("qemu.raw")])
        with open(self.path("qemu.raw"), "rb") as f:
            self.assertTrue(f.read() == self.data)
        self.stop_clean(server)

    def test_fio_random_writes_verify(self):
        if h.tools_missing("fio"):
            self.skipTest("fio not installed")
        probe = h.run(["fio", "--enghelp=nbd"], check=False)
        if probe.returncode != 0:
            self.skipTest("fio has no nbd engine")
        server = self.serve(self.image, "--writable")
        # Over the whole disk: stored blocks and blocks no image holds.
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                result = h.run(["fio", "--name=verify", "--ioengine=nbd", "--uri", server.uri(),
                                "--rw=randwrite", "--bs=4k", "--iodepth=8",
                                "--size=%d" % (SIZE // jobs),
                                "--offset_increment=%d" % (SIZE // jobs),
                                "--numjobs=%d" % jobs, "--verify=crc32c",
                                "--verify_fatal=1", "--verify_state_save=0",
                                "--group_reporting"], check=False, cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(b"err= 0", result.stdout)
        self.stop_clean(server)
        check = h.run([h.DSKTOOL, "check", self.image], check=False)
        self.assertIn(check.returncode, (0, 3), check.stdout + check.stderr)

    def test_nbdcopy_into_an_empty_image_stores_only_the_data(self):
        missing = h.tools_missing("nbdcopy", "nbdinfo")
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        empty_raw, empty = self.path("empty.raw"), self.path("empty.img")
        open(empty_raw, "wb").close()
        h.pack_diff(empty_raw, empty, None, 8, 16, 32, flags=h.FLAG_WRITABLE)
        server = self.serve(empty, "--writable")
        h.run(["nbdcopy", self.path("disk.raw"), server.uri()])
        self.assertTrue(h.nbdcopy_to(server.uri(), self.path("back.raw")) == self.data)
        self.stop_clean(server)
        # The zeros of the source were not stored as data.
        with open(self.path("disk.raw"), "rb") as f:
            nonzero = len(f.read()) - (ZEROS_END - RANDOM_END)
        self.assertLess(os.path.getsize(empty), nonzero + 64 * 1024)

    def test_deflate_chooses_the_stored_streams(self):
        """zlib:9 stores exactly the streams of a pack; the default
        (libdeflate:6) and other choices store other streams of the same
        data; a bad choice is a usage error."""
        if h.tools_missing("nbdcopy"):
            self.skipTest("nbdcopy not installed")
        empty_raw = self.path("empty.raw")
        open(empty_raw, "wb").close()
        streams = {}
        for choice in ("zlib:9", None, "libdeflate:1"):
            with self.subTest(deflate=choice):
                image = self.path("w-%s.img" % choice)
                h.pack_diff(empty_raw, image, None, 8, 16, 32, flags=h.FLAG_WRITABLE)
                server = self.serve(image, "--writable", *(["--deflate", choice] if choice else []))
                h.run(["nbdcopy", self.path("disk.raw"), server.uri()])
                self.assertTrue(h.nbdcopy_to(server.uri(), self.path("back.raw")) == self.data)
                self.stop_clean(server)
                img = imagefile.Image(image)
                streams[choice] = [img.stored(b) for b in img.stored_blocks()]
                check = h.run([h.DSKTOOL, "check", image], check=False)
                self.assertIn(check.returncode, (0, 3), check.stdout + check.stderr)
        bs = 8 * h.SECTOR
        packed = [imagefile.compress_block(self.data[i:i + bs])
                  for i in range(0, STORED_END, bs) if any(self.data[i:i + bs])]
        got = streams["zlib:9"]
        self.assertEqual(len(got), len(packed))
        mismatched = [i for i, (a, b) in enumerate(zip(got, packed)) if a != b]
        self.assertEqual(mismatched, [], "blocks whose stream is not the packed one")
        self.assertTrue(streams[None] != packed)
        self.assertTrue(streams["libdeflate:1"] != packed)
        for bad in ("zlib:10", "lz4", "libdeflate:0"):
            result = h.run([h.DSKTOOL, "serve", self.image, "--deflate", bad], check=False)
            self.assertEqual(result.returncode, 2, bad)

    def test_write_compression_leaves_the_level_streams_at_rest(self):
        """Whatever --write-compression says, the disk reads back as
        written while served, and once the server stops every block is
        the stream the level writes (zlib:9: a pack's); an unknown value
        is a usage error."""
        if h.tools_missing("nbdcopy"):
            self.skipTest("nbdcopy not installed")
        bs = 8 * h.SECTOR
        packed = [imagefile.compress_block(self.data[i:i + bs])
                  for i in range(0, STORED_END, bs) if any(self.data[i:i + bs])]
        empty_raw = self.path("empty.raw")
        open(empty_raw, "wb").close()
        for choice in ("fast", "auto", "level", None):
            with self.subTest(write_compression=choice):
                image = self.path("c-%s.img" % choice)
                h.pack_diff(empty_raw, image, None, 8, 16, 32, flags=h.FLAG_WRITABLE)
                server = self.serve(image, "--writable", "--deflate", "zlib:9",
                                    *(["--write-compression", choice] if choice else []))
                h.run(["nbdcopy", self.path("disk.raw"), server.uri()])
                self.assertTrue(h.nbdcopy_to(server.uri(), self.path("back.raw")) == self.data)
                self.stop_clean(server)
                img = imagefile.Image(image)
                got = [img.stored(b) for b in img.stored_blocks()]
                self.assertEqual(len(got), len(packed))
                mismatched = [i for i, (a, b) in enumerate(zip(got, packed)) if a != b]
                self.assertEqual(mismatched, [], "blocks whose stream is not the packed one")
        for bad in ("", "Fast", "raw", "level,fast"):
            result = h.run([h.DSKTOOL, "serve", self.image, "--writable", "--write-compression", bad],
                           check=False)
            self.assertEqual(result.returncode, 2, bad)
            self.assertIn(b"--write-compression", result.stderr)
            self.assertIn(b"expected auto, level or fast", result.stderr)


def setUpModule():
    h.skip_all_unless_dsktool()


if __name__ == "__main__":
    unittest.main()
