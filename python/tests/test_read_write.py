"""Byte-level reads and writes at every alignment against a model of the
disk: offsets and lengths on, just before and just after sector and block
boundaries, in images of several block sizes and both compressions."""

import random

import pytest

import diskimage
from conftest import GEOMETRY

SIZE = GEOMETRY.size
OFFSETS = sorted({0, 1, 511, 512, 513, 4095, 4096, 4097, 3 * 4096 - 1, 40000,
                  SIZE - 4097, SIZE - 513, SIZE - 512, SIZE - 1})
LENGTHS = [0, 1, 2, 511, 512, 513, 1023, 4095, 4096, 4097, 8193, 3 * 4096 + 700]

LAYOUTS = [("zlib", 8), ("none", 8), ("zlib", 1), ("zlib", 2047), ("none", 3)]


def pack(raw_disk, tmp_path, compression, block_size, writable=False):
    path, data = raw_disk
    image = str(tmp_path / f"{compression}-{block_size}.img")
    diskimage.pack(path, image, geometry=GEOMETRY, block_size=block_size,
                   compression=compression, writable=writable, threads=1)
    return image, data


@pytest.mark.parametrize("compression,block_size", LAYOUTS)
def test_reads_at_every_alignment(raw_disk, tmp_path, compression, block_size):
    image, data = pack(raw_disk, tmp_path, compression, block_size)
    with diskimage.open(image) as im:
        assert im.size == SIZE == len(data)
        assert im.block_size == block_size
        for offset in OFFSETS:
            for length in LENGTHS:
                expected = data[offset:offset + length]
                assert im.read(offset, length) == expected, (offset, length)
                buffer = bytearray(length)
                assert im.readinto(offset, buffer) == len(expected)
                assert bytes(buffer[:len(expected)]) == expected
        # The whole disk in one call, and a memoryview slice as the target.
        assert im.read(0, SIZE + 100) == data
        window = bytearray(10000)
        assert im.readinto(777, memoryview(window)[100:9100]) == 9000
        assert bytes(window[100:9100]) == data[777:9777]
        assert bytes(window[:100]) == bytes(100)


def test_reads_at_and_past_the_end(packed):
    image, data = packed
    with diskimage.open(image) as im:
        assert im.read(SIZE, 10) == b""
        assert im.read(SIZE + 12345, 1) == b""
        assert im.read(SIZE - 5, 10) == data[-5:]
        assert im.readinto(SIZE - 3, bytearray(8)) == 3
        with pytest.raises(ValueError):
            im.read(-1, 10)
        with pytest.raises(ValueError):
            im.read(0, -1)


@pytest.mark.parametrize("compression,block_size", [("zlib", 8), ("none", 8), ("zlib", 1)])
def test_writes_at_every_alignment_round_trip(raw_disk, tmp_path, compression, block_size):
    image, data = pack(raw_disk, tmp_path, compression, block_size, writable=True)
    model = bytearray(data)
    rng = random.Random(7)
    with diskimage.open(image, writable=True) as im:
        for offset in OFFSETS:
            for length in LENGTHS:
                if offset + length > SIZE:
                    continue
                payload = rng.randbytes(length)
                assert im.write(offset, payload) == length
                model[offset:offset + length] = payload
                # The neighbourhood shows a read-modify-write that clobbers
                # the rest of a partial sector.
                lo, hi = max(0, offset - 700), min(SIZE, offset + length + 700)
                assert im.read(lo, hi - lo) == model[lo:hi], (offset, length)
        assert im.read(0, SIZE) == model
        assert im.header.modified      # flag 0x4: written since packing
    with diskimage.open(image) as im:
        assert im.read(0, SIZE) == model
        assert im.header.modified


def test_writes_take_any_bytes_like_object(writable_image):
    image, data = writable_image
    with diskimage.open(image, writable=True) as im:
        im.write(10, bytearray(b"abc"))
        im.write(20, memoryview(b"--defgh--")[2:7])
        im.write(30, __import__("array").array("B", [1, 2, 3]))
        assert im.read(10, 3) == b"abc"
        assert im.read(20, 5) == b"defgh"
        assert im.read(30, 3) == b"\x01\x02\x03"


def test_write_past_the_end_is_refused_and_changes_nothing(writable_image):
    image, data = writable_image
    with diskimage.open(image, writable=True) as im:
        with pytest.raises(ValueError):
            im.write(SIZE - 1, b"ab")
        with pytest.raises(ValueError):
            im.write(SIZE, b"a")
        assert im.write(SIZE - 2, b"yz") == 2
        assert im.read(SIZE - 3, 3) == data[SIZE - 3:SIZE - 2] + b"yz"


def test_flush_puts_the_writes_into_the_map_in_place(writable_image):
    """Until a flush, writes live in the image's journal and the map in the
    file keeps its old entries; a flush (of the image or of its file)
    writes them there."""
    import struct
    path, data = writable_image

    def entry(block):
        with open(path, "rb") as f:
            f.seek(76 + 8 * block)
            return struct.unpack(">Q", f.read(8))[0]

    new = bytes(random.Random(9).randbytes(4096))
    with diskimage.open(path, writable=True) as img:
        img.write(0, data[:512])  # the first write sets the journal up
        before = entry(20), entry(21)
        img.write(20 * 4096, new)
        assert entry(20) == before[0]
        assert img.read(20 * 4096, 4096) == new
        img.flush()
        assert entry(20) != before[0]
        img.write(21 * 4096, new)
        with img.file() as f:
            f.flush()
        assert entry(21) != before[1]
    with diskimage.open(path) as img:
        assert img.read(20 * 4096, 8192) == new + new
        assert img.read(0, 4096) == data[:4096]


def test_close_gives_back_the_space_rewrites_left(writable_image, tmp_path):
    """Every block rewritten twice grows the file while the image is open;
    closing it packs the data and cuts the file after it, through the
    binding's file table: within 1.05 times pack's image of the data."""
    import os
    path, data = writable_image
    rnd = random.Random(4)
    new = bytearray(data)
    with diskimage.open(path, writable=True) as img:
        for _ in range(2):
            for offset in range(0, SIZE - 4096 + 1, 4096):
                block = rnd.randbytes(2048) + bytes(2048)
                new[offset:offset + 4096] = block
                img.write(offset, block)
            img.flush()
        grown = os.path.getsize(path)
    (tmp_path / "new.raw").write_bytes(bytes(new))
    diskimage.pack(str(tmp_path / "new.raw"), str(tmp_path / "new.img"), geometry=GEOMETRY, threads=1)
    packed = os.path.getsize(tmp_path / "new.img")
    assert grown > 1.3 * packed
    assert os.path.getsize(path) < 1.05 * packed
    with diskimage.open(path) as img:
        assert img.read(0, SIZE) == bytes(new[:SIZE])


def test_write_compression_chooses_when_written_blocks_are_deflated(writable_image):
    """"fast" stores written blocks raw while the image is open, "level"
    deflates them at once; either reads back as written, and after close
    every written block is deflated again.  Any other choice is refused
    before anything opens."""
    path, data = writable_image
    text = b"".join(b"block %05d of text that deflates well " % i for i in range(3000))
    blocks = range(8, 8 + len(text) // 4096)

    def states(img):
        return {b.state for b in img.blocks() if b.start // 4096 in blocks}

    for choice, while_open in (("fast", {"raw"}), ("level", {"compressed"}), ("auto", None)):
        with diskimage.open(path, writable=True, write_compression=choice) as img:
            img.write(8 * 4096, text[:len(blocks) * 4096])
            img.flush()
            if while_open is not None:
                assert states(img) == while_open, choice
            assert img.read(8 * 4096, len(blocks) * 4096) == text[:len(blocks) * 4096]
        with diskimage.open(path) as img:
            assert states(img) == {"compressed"}, choice
            assert img.read(8 * 4096, len(blocks) * 4096) == text[:len(blocks) * 4096]
    with diskimage.open(path, write_compression="fast") as img:  # read-only: nothing to store
        assert img.read(0, 4096) == data[:4096]
    for bad in ("", "Fast", "raw", "level,fast"):
        with pytest.raises(ValueError, match="expected auto, level or fast"):
            diskimage.open(path, writable=True, write_compression=bad)
