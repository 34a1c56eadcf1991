"""Independent reader and reference packer of the disk image file format.

This module knows the file format from its description alone and shares no
code with the C++ library, so the end-to-end tests can check the library's
output against it byte for byte.

File layout (every integer big-endian):

    offset 0            76 bytes   header; its length field L (76 when
                                   written by the library, any L >= 76
                                   allowed) is where the map starts
    offset L            8 x N      block map, one 64-bit entry per block
    L + 8 x N           8 bytes    end-of-list cookie b"EndOfLis"
    then                           stored blocks, in the order first stored

Header: b"PkdDrive", then nine unsigned 32-bit fields (length, version,
flags, compression, block size, total blocks, cylinders, heads, sectors) at
offsets 8..43, the image md5 at 44 and the parent md5 at 60.

Map entry: bits 0-43 are the file offset of the stored form, bits 44-63 its
length; an all-zero entry means the block is not in the file.  A stored
length equal to the block's byte size is raw data, a shorter one is a raw
deflate stream (no zlib header) that inflates to exactly one block.

Main entry points:

    Image(path)            parse an image file; .header, .entries,
                           .stored(i), .block(i), .read_sectors(...)
    pack(...)              the bytes an image packer must produce
    compress_block(data)   the stored form of one block
    image_data(...)        the bytes the header md5 is taken over
"""

import dataclasses
import hashlib
import os
import struct
import zlib

SECTOR_SIZE = 512
HEADER_SIZE = 76
SIGNATURE = b"PkdDrive"
COOKIE = b"EndOfLis"
ENTRY_SIZE = 8

FLAG_HAS_PARENT = 0x1
FLAG_WRITABLE = 0x2
FLAG_MODIFIED = 0x4   # written since the digest was made
FLAG_JOURNAL = 0x8    # carries a write-ahead journal (this reader ignores it)

COMPRESSION_NONE = 0
COMPRESSION_ZLIB = 1

OFFSET_BITS = 44
OFFSET_MASK = (1 << OFFSET_BITS) - 1
LENGTH_MASK = (1 << 20) - 1

MD5_OF_NOTHING = bytes.fromhex("d41d8cd98f00b204e9800998ecf8427e")

_FIELDS = struct.Struct(">9I")


class FormatError(Exception):
    """The file does not follow the format."""


@dataclasses.dataclass
class Header:
    """The decoded 76-byte header."""

    flags: int = 0
    compression: int = COMPRESSION_ZLIB
    block_size: int = 8
    cylinders: int = 0
    heads: int = 0
    sectors: int = 0
    total_blocks: int = 0
    md5: bytes = bytes(16)
    parent_md5: bytes = bytes(16)
    length: int = HEADER_SIZE
    version: int = 1

    @property
    def block_bytes(self):
        return self.block_size * SECTOR_SIZE

    @property
    def map_offset(self):
        return self.length

    @property
    def data_start(self):
        """First byte after the cookie: where the first stored block goes."""
        return self.length + ENTRY_SIZE * self.total_blocks + len(COOKIE)

    def encode(self):
        """The header's bytes up to the map: the 76 bytes of fields, then
        zeros up to the length field when it is larger."""
        fields = _FIELDS.pack(self.length, self.version, self.flags, self.compression,
                              self.block_size, self.total_blocks, self.cylinders,
                              self.heads, self.sectors)
        out = SIGNATURE + fields + bytes(self.md5) + bytes(self.parent_md5)
        assert len(out) == HEADER_SIZE
        return out + bytes(max(0, self.length - HEADER_SIZE))

    @classmethod
    def decode(cls, raw):
        if len(raw) < HEADER_SIZE:
            raise FormatError("file shorter than a header")
        if raw[:8] != SIGNATURE:
            raise FormatError("no signature")
        (length, version, flags, compression, block_size, total, cylinders, heads,
         sectors) = _FIELDS.unpack_from(raw, 8)
        return cls(flags=flags, compression=compression, block_size=block_size,
                   cylinders=cylinders, heads=heads, sectors=sectors, total_blocks=total,
                   md5=bytes(raw[44:60]), parent_md5=bytes(raw[60:76]), length=length,
                   version=version)


def total_blocks(cylinders, heads, sectors, block_size):
    """ceil(c x h x s / block size), product and sum in 32-bit arithmetic."""
    count = (cylinders * heads * sectors) & 0xFFFFFFFF
    return ((count + block_size - 1) & 0xFFFFFFFF) // block_size


def encode_entry(offset, length):
    return struct.pack(">Q", (offset & OFFSET_MASK) | ((length & LENGTH_MASK) << OFFSET_BITS))


def decode_entry(raw):
    value, = struct.unpack(">Q", raw)
    return value & OFFSET_MASK, value >> OFFSET_BITS


def compress_block(data, compression=COMPRESSION_ZLIB):
    """The stored form of one block: a raw deflate stream (level 9, window
    bits -15, memory level 8, default strategy, a fresh stream per block)
    when the complete stream is shorter than the block, the raw block
    otherwise."""
    if compression != COMPRESSION_ZLIB:
        return bytes(data)
    codec = zlib.compressobj(9, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    packed = codec.compress(data) + codec.flush(zlib.Z_FINISH)
    return packed if len(packed) < len(data) else bytes(data)


def decode_block(stored, block_bytes, compression):
    """Inverse of compress_block; raises FormatError on a bad stored form."""
    if len(stored) == block_bytes:
        return bytes(stored)
    if compression != COMPRESSION_ZLIB or not 0 < len(stored) < block_bytes:
        raise FormatError(f"stored length {len(stored)} is not a valid form")
    codec = zlib.decompressobj(-15)
    try:
        data = codec.decompress(stored, block_bytes + 1)
    except zlib.error as err:
        raise FormatError(f"inflate failed: {err}") from err
    if len(data) != block_bytes or not codec.eof:
        raise FormatError(f"inflates to {len(data)} bytes, not {block_bytes}")
    return data


class Image:
    """An image file opened for reading; blocks are read on demand, so
    sparse files with data far beyond 4 GiB cost nothing to open."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.header = Header.decode(f.read(HEADER_SIZE))
            h = self.header
            f.seek(h.map_offset)
            raw_map = f.read(ENTRY_SIZE * h.total_blocks)
            if len(raw_map) != ENTRY_SIZE * h.total_blocks:
                raise FormatError("file shorter than its block map")
            if f.read(len(COOKIE)) != COOKIE:
                raise FormatError("no end-of-list cookie after the map")
        self.entries = [decode_entry(raw_map[i:i + ENTRY_SIZE])
                        for i in range(0, len(raw_map), ENTRY_SIZE)]

    def present(self, index):
        return self.entries[index] != (0, 0)

    def stored_blocks(self):
        """Indices of the blocks the file holds."""
        return [i for i in range(len(self.entries)) if self.present(i)]

    def stored(self, index):
        """The stored form of block `index` (None when absent)."""
        offset, length = self.entries[index]
        if (offset, length) == (0, 0):
            return None
        with open(self.path, "rb") as f:
            f.seek(offset)
            data = f.read(length)
        if len(data) != length:
            raise FormatError(f"block {index} runs past the end of the file")
        return data

    def block(self, index):
        """The uncompressed data of block `index` (None when absent)."""
        stored = self.stored(index)
        if stored is None:
            return None
        return decode_block(stored, self.header.block_bytes, self.header.compression)

    def end_of_data(self):
        end = self.header.data_start
        for offset, length in self.entries:
            end = max(end, offset + length)
        return end


def read_sectors(chain, first, count):
    """Sectors first..first+count-1 as bytes, each read from the first
    image of `chain` (child first, then its parents) that holds its block.
    Raises LookupError for a sector that no image holds."""
    out = bytearray()
    for sector in range(first, first + count):
        for image in chain:
            block, within = divmod(sector, image.header.block_size)
            if block >= image.header.total_blocks:
                raise LookupError(f"sector {sector} beyond the end")
            if image.present(block):
                data = image.block(block)
                out += data[within * SECTOR_SIZE:(within + 1) * SECTOR_SIZE]
                break
        else:
            raise LookupError(f"sector {sector} is in no image of the chain")
    return bytes(out)


def _source_blocks(source, offset, block_bytes, count):
    """Yields up to `count` blocks read from `source` (a path or bytes) at
    `offset` on, each zero-padded to block_bytes; stops at the first empty
    read, as a packer reading whole blocks does."""
    if isinstance(source, (bytes, bytearray)):
        for i in range(count):
            start = offset + i * block_bytes
            data = bytes(source[start:start + block_bytes])
            if not data:
                return
            yield data.ljust(block_bytes, b"\0")
        return
    with open(source, "rb") as f:
        for i in range(count):
            f.seek(offset + i * block_bytes)
            data = f.read(block_bytes)
            if not data:
                return
            yield data.ljust(block_bytes, b"\0")


def image_data(source, offset, cylinders, heads, sectors, block_size=8):
    """The bytes the header md5 is taken over: every block read, full size."""
    count = total_blocks(cylinders, heads, sectors, block_size)
    return b"".join(_source_blocks(source, offset, block_size * SECTOR_SIZE, count))


def _parent_holds_same(parent, index, data):
    """True when `parent` (an Image or None) holds block `index` with the
    same block size and exactly `data`: only then is a block left out."""
    if parent is None:
        return False
    ph = parent.header
    if index >= ph.total_blocks or ph.block_size * SECTOR_SIZE != len(data):
        return False
    if not parent.present(index):
        return False
    return parent.block(index) == data


def pack(source, offset, cylinders, heads, sectors, block_size=8,
         compression=COMPRESSION_ZLIB, flags=0, parent=None, header_length=HEADER_SIZE):
    """The complete image file a packer must write for `source` (a path or
    bytes) read from byte `offset`, as bytes.  `parent` is an Image; when
    given, the result names it (has-parent flag and its md5) and leaves out
    the blocks it holds identically."""
    block_bytes = block_size * SECTOR_SIZE
    total = total_blocks(cylinders, heads, sectors, block_size)
    header = Header(flags=flags, compression=compression, block_size=block_size,
                    cylinders=cylinders, heads=heads, sectors=sectors, total_blocks=total,
                    length=header_length)
    if parent is not None:
        header.flags |= FLAG_HAS_PARENT
        header.parent_md5 = parent.header.md5
    entries = [bytes(ENTRY_SIZE)] * total
    body = bytearray()
    end = header.data_start
    digest = hashlib.md5()
    for index, data in enumerate(_source_blocks(source, offset, block_bytes, total)):
        digest.update(data)
        if _parent_holds_same(parent, index, data):
            continue
        stored = compress_block(data, compression)
        entries[index] = encode_entry(end, len(stored))
        body += stored
        end += len(stored)
    header.md5 = digest.digest()
    return header.encode() + b"".join(entries) + COOKIE + bytes(body)


def write_sparse_image(path, header, blocks):
    """Writes an image whose stored blocks lie wherever the caller says.
    `blocks` maps block index -> (offset, stored bytes); the gaps stay holes,
    so offsets far beyond 4 GiB cost no disk space."""
    entries = [bytes(ENTRY_SIZE)] * header.total_blocks
    for index, (offset, stored) in blocks.items():
        entries[index] = encode_entry(offset, len(stored))
    with open(path, "wb") as f:
        f.write(header.encode() + b"".join(entries) + COOKIE)
        for offset, stored in sorted(blocks.values()):
            f.seek(offset)
            f.write(stored)


def file_md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).digest()


def remove_quietly(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
