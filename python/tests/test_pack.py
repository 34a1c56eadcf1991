"""diskimage.pack(): the same images as the tools make, progress, geometry
derivation, difference images."""

import os
import random

import pytest

import diskimage
from conftest import GEOMETRY, disk_bytes, read_file, run, write_file


def test_same_bytes_as_dskpak_and_dsktool_pack(tmp_path, raw_disk, dskpak, dsktool):
    source, _ = raw_disk
    c, h, s = GEOMETRY
    ours = str(tmp_path / "ours.img")
    header = diskimage.pack(source, ours, geometry=GEOMETRY)
    run([dskpak, source, tmp_path / "dskpak.img", 0, c, h, s])
    assert read_file(ours) == read_file(tmp_path / "dskpak.img")
    # Every setting, against dsktool pack with the same ones.
    ours = str(tmp_path / "ours2.img")
    diskimage.pack(source, ours, geometry=GEOMETRY, block_size=5, compression="none",
                   writable=True, threads=3)
    run([dsktool, "pack", source, tmp_path / "tool.img", "--geometry", f"{c},{h},{s}",
         "--block-size", 5, "--compression", "none", "--writable", "--threads", 3])
    assert read_file(ours) == read_file(tmp_path / "tool.img")
    assert header.block_size == 8 and header.compression_name == "zlib"
    assert not header.writable and not header.has_parent and header.length == 76


def test_header_of_a_packed_image(tmp_path, raw_disk):
    source, data = raw_disk
    out = str(tmp_path / "w.img")
    header = diskimage.pack(source, out, geometry=GEOMETRY, block_size=16, writable=True)
    with diskimage.open(out) as im:
        assert im.header == header
        assert header.geometry == GEOMETRY == im.geometry
        assert header.total_blocks == -(-GEOMETRY.total_sectors // 16)
        assert header.writable and header.flags == diskimage.FLAG_WRITABLE
        assert header.md5 == __import__("hashlib").md5(
            data + bytes(header.total_blocks * 16 * 512 - len(data))).hexdigest()
        assert header.parent_md5 == "0" * 32
        with pytest.raises(AttributeError):
            header.md5 = "x"   # read-only


def test_progress_counts_blocks_up_to_the_total(tmp_path):
    # Large enough that packing takes a while on one thread.
    geometry = diskimage.Geometry(1000, 16, 8)   # 64 MB
    rng = random.Random(5)
    raw = write_file(tmp_path / "big.raw", rng.randbytes(geometry.size))
    calls = []
    header = diskimage.pack(raw, str(tmp_path / "big.img"), geometry=geometry, threads=1,
                            progress=lambda done, total: calls.append((done, total)))
    total = header.total_blocks
    assert calls and calls[-1] == (total, total)
    assert all(t == total and 0 <= d <= total for d, t in calls)
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)


def test_derived_geometry(tmp_path):
    assert diskimage.derive_geometry(1_000_000) == (2, 16, 63)
    assert diskimage.derive_geometry(1024 * 16 * 63 * 512) == (1024, 16, 63)
    assert diskimage.derive_geometry(1024 * 16 * 63 * 512 + 1) == (65, 255, 63)
    with pytest.raises(ValueError):
        diskimage.derive_geometry(0)
    # A source that ends inside the last cylinder: the rest of the disk is
    # an absent tail, which reads as zeros.
    data = disk_bytes(2 * 16 * 63 * 512 - 40000, seed=4)
    raw = write_file(tmp_path / "d.raw", data)
    header = diskimage.pack(raw, str(tmp_path / "d.img"))
    assert header.geometry == (2, 16, 63)
    with diskimage.open(tmp_path / "d.img") as im:
        assert im.read(0, im.size) == data + bytes(40000)
        assert im.blocks().__next__().start == 0
        assert [b.state for b in im.blocks()][-1] == "absent"
    assert diskimage.verify(tmp_path / "d.img").chain[0].state == "ok, absent tail"


def test_difference_image_holds_only_what_changed(tmp_path, packed):
    base, data = packed
    changed = bytearray(data)
    changed[5000:5010] = b"0123456789"         # block 1
    changed[200000:204096] = b"\xa5" * 4096    # blocks 48 and 49
    raw = write_file(tmp_path / "changed.raw", bytes(changed))
    child = str(tmp_path / "child.img")
    header = diskimage.pack(raw, child, geometry=GEOMETRY, parent=base)
    with diskimage.open(base) as b:
        assert header.has_parent and header.parent_md5 == b.header.md5
    with diskimage.open(child, parents=[base]) as im:
        assert im.chain == (child, base)
        assert im.read(0, im.size) == changed
        held = [b.block for b in im.blocks() if b.level == 0]
        assert held == [1, 48, 49]
        assert {b.level for b in im.blocks() if b.block not in (1, 48, 49)} == {1}
    assert os.path.getsize(child) < os.path.getsize(base) / 10


def test_chain_parent_and_deflate_choice_match_dsktool_pack(tmp_path, raw_disk, dsktool):
    """A difference image over a chain of two with other block sizes, and a
    libdeflate pack: byte for byte what dsktool pack makes."""
    source, data = raw_disk
    c, h, s = GEOMETRY
    base = str(tmp_path / "base.img")
    diskimage.pack(source, base, geometry=GEOMETRY, block_size=16)
    changed = bytearray(data)
    changed[10000:10100] = b"m" * 100
    mid = str(tmp_path / "mid.img")
    diskimage.pack(write_file(tmp_path / "mid.raw", bytes(changed)), mid, geometry=GEOMETRY,
                   block_size=2, parent=base)
    changed[600000:600050] = b"t" * 50
    top_raw = write_file(tmp_path / "top.raw", bytes(changed))
    ours = str(tmp_path / "top.img")
    header = diskimage.pack(top_raw, ours, geometry=GEOMETRY, parent=[mid, base])
    run([dsktool, "pack", top_raw, tmp_path / "tool.img", "--geometry", f"{c},{h},{s}",
         "--parent", mid, "--parent", base])
    assert read_file(ours) == read_file(tmp_path / "tool.img")
    with diskimage.open(mid, allow_incomplete=True) as m:
        assert header.parent_md5 == m.header.md5
    with diskimage.open(ours, parents=[mid, base]) as im:
        assert im.read(0, im.size) == changed
        assert [b.block for b in im.blocks() if b.level == 0] == [600000 // 4096]

    fast = str(tmp_path / "fast.img")
    diskimage.pack(source, fast, geometry=GEOMETRY, deflate="libdeflate:6")
    run([dsktool, "pack", source, tmp_path / "fast-tool.img", "--geometry", f"{c},{h},{s}",
         "--deflate", "libdeflate:6"])
    assert read_file(fast) == read_file(tmp_path / "fast-tool.img")
    with diskimage.open(fast) as im:
        assert im.read(0, im.size) == data
    for bad in ("lz4", "zlib:0", "zlib:10", "libdeflate:13", "libdeflate:x"):
        with pytest.raises(ValueError):
            diskimage.pack(source, fast, geometry=GEOMETRY, deflate=bad)
