"""A chain of three images with mixed block sizes: reads through the
chain, where each run of bytes comes from, writes that reach only the top
image, and verify's findings against `dsktool verify`'s."""

import hashlib
import json
import random

import pytest

import diskimage
from conftest import GEOMETRY, disk_bytes, read_file, run, write_file

SIZE = GEOMETRY.size
THIRTY = 51 * 8192    # 30% of the disk, a whole number of every block size
SIXTY = 102 * 8192


def make_chain(tmp_path, patch_mid=True):
    """(top, mid, base, model): base has 8-sector blocks and the whole disk;
    mid (16-sector blocks) holds the first 60% and two patches written
    later; top (4-sector blocks, writable) holds the first 30%."""
    data = bytearray(disk_bytes(SIZE, seed=11))
    base = str(tmp_path / "base.img")
    diskimage.pack(write_file(tmp_path / "base.raw", bytes(data)), base, geometry=GEOMETRY,
                   block_size=8)
    mid_data = disk_bytes(SIXTY, seed=12)
    mid = str(tmp_path / "mid.img")
    diskimage.pack(write_file(tmp_path / "mid.raw", mid_data), mid, geometry=GEOMETRY,
                   block_size=16, parent=base, writable=True)
    data[:SIXTY] = mid_data
    if patch_mid:
        with diskimage.open(mid, parents=[base], writable=True) as im:
            for offset in (SIXTY + 10000, SIZE - 3000):
                im.write(offset, b"mid patch" * 100)
                data[offset:offset + 900] = b"mid patch" * 100
    top_data = disk_bytes(THIRTY, seed=13)
    top = str(tmp_path / "top.img")
    diskimage.pack(write_file(tmp_path / "top.raw", top_data), top, geometry=GEOMETRY,
                   block_size=4, parent=[mid, base], writable=True)
    data[:THIRTY] = top_data
    return top, mid, base, data


@pytest.fixture
def chain(tmp_path):
    return make_chain(tmp_path)


def test_reads_through_the_chain(chain):
    top, mid, base, model = chain
    with diskimage.open(top, parents=[mid, base]) as im:
        assert im.chain == (top, mid, base)
        assert [h.block_size for h in im.headers] == [4, 16, 8]
        assert im.read(0, SIZE) == model
        rng = random.Random(1)
        for _ in range(200):
            offset = rng.randrange(SIZE)
            length = rng.randrange(20000)
            assert im.read(offset, length) == model[offset:offset + length]


def test_blocks_say_which_image_holds_each_run(chain):
    top, mid, base, model = chain
    paths = [top, mid, base]
    with diskimage.open(top, parents=[mid, base]) as im:
        pieces = list(im.blocks())
    # The runs tile the disk.
    assert pieces[0].start == 0
    assert all(a.start + a.length == b.start for a, b in zip(pieces, pieces[1:]))
    assert pieces[-1].start + pieces[-1].length == SIZE
    assert {p.level for p in pieces} == {0, 1, 2}
    assert all(p.start < THIRTY for p in pieces if p.level == 0)
    # Each run reads the same from the image that holds it (opened with only
    # its own parents) as through the whole chain.
    for level in range(3):
        with diskimage.open(paths[level], parents=paths[level + 1:]) as im:
            for p in pieces:
                if p.level == level:
                    assert p.image == paths[level]
                    assert p.state in ("raw", "compressed", "zero")
                    assert im.read(p.start, p.length) == model[p.start:p.start + p.length]
    # A run is one block of the image holding it, or the part of it that
    # the images above leave to it: mid's two patched 16-sector blocks are
    # one run each, base's 8-sector blocks one run each.
    patched = [p for p in pieces if p.level == 1 and p.start >= SIXTY]
    assert [p.length for p in patched] == [16 * 512, 16 * 512]
    assert all(p.length == 8 * 512 for p in pieces if p.level == 2 and p.start % 8192 == 0)
    assert all(p.length <= 4 * 512 for p in pieces if p.level < 0)


def map_runs(image):
    """Image.blocks() joined into the runs `dsktool map --json` lists: one
    holder and state per run, raw runs only where the file offsets run on."""
    block_bytes = [h.block_size * 512 for h in image.headers]
    runs = []
    for b in image.blocks():
        run = {"start": b.start, "length": b.length, "state": b.state,
               "depth": b.level if b.level >= 0 else len(image.chain) - 1, "image": b.image}
        if b.state == "raw":
            run["offset"] = b.stored_offset + b.start - b.block * block_bytes[b.level]
        last = runs[-1] if runs else None
        if (last and all(last[k] == run[k] for k in ("state", "depth", "image")) and
                (b.state != "raw" or last["offset"] + last["length"] == run["offset"])):
            last["length"] += b.length
        else:
            runs.append(run)
    return runs


def test_blocks_agree_with_dsktool_map(chain, dsktool):
    top, mid, base, _ = chain
    args = [dsktool, "map", top, "--parent", mid, "--parent", base, "--json"]
    listed = json.loads(run(args).stdout)
    keys = ("start", "length", "state", "depth", "image", "offset")
    expected = [{k: r[k] for k in keys if k in r} for r in listed]
    with diskimage.open(top, parents=[mid, base]) as im:
        assert map_runs(im) == expected
    # A chain left incomplete: mid's blocks are absent, not base's.
    with diskimage.open(top, allow_incomplete=True) as im:
        listed = json.loads(run([dsktool, "map", top, "--json"]).stdout)
        assert map_runs(im) == [{k: r[k] for k in keys if k in r} for r in listed]
        assert {b.state for b in im.blocks() if b.start >= THIRTY} == {"absent"}


def test_writes_reach_only_the_top_image_and_survive_a_reopen(chain):
    top, mid, base, model = chain
    parents_before = [hashlib.md5(read_file(p)).hexdigest() for p in (mid, base)]
    rng = random.Random(2)
    with diskimage.open(top, parents=[mid, base], writable=True) as im:
        for offset in (5, THIRTY - 100, SIXTY + 9000, SIZE - 513, 700000):
            payload = rng.randbytes(1500)[:SIZE - offset]
            im.write(offset, payload)
            model[offset:offset + len(payload)] = payload
        assert im.read(0, SIZE) == model
    assert [hashlib.md5(read_file(p)).hexdigest() for p in (mid, base)] == parents_before
    with diskimage.open(top, parents=[mid, base]) as im:
        assert im.read(0, SIZE) == model
    # The parents alone still read as before.
    with diskimage.open(mid, parents=[base]) as im:
        assert im.read(SIZE - 3000, 900) == b"mid patch" * 100


def dsktool_verify(dsktool, image, *parents):
    """dsktool verify's (text lines, exit status, --json object)."""
    args = [dsktool, "verify", image]
    for p in parents:
        args += ["--parent", p]
    text = run(args, check=False)
    as_json = run(args + ["--json"], check=False)
    return text.stdout.splitlines(), text.returncode, json.loads(as_json.stdout)


def assert_same_as_dsktool(result, dsktool, *names):
    lines, status, report = dsktool_verify(dsktool, *names)
    assert str(result).splitlines() == lines
    assert result.status == status == report["status"]
    assert result.as_dict() == report


def test_verify_agrees_with_dsktool(tmp_path, dsktool):
    top, mid, base, _ = make_chain(tmp_path, patch_mid=False)
    result = diskimage.verify(top, parents=[mid, base])
    assert result.verdict == "intact" and result and result.status == 0
    assert [c.link for c in result.chain] == ["ok", "ok", "none"]
    assert [c.state for c in result.chain] == ["ok, absent tail", "ok, absent tail", "ok"]
    assert result.chain[0].covered_blocks == THIRTY // 2048
    assert_same_as_dsktool(result, dsktool, top, mid, base)

    # A damaged parent block, a wrong parent, a parent not given.
    with diskimage.open(base) as im:
        victim = next(b for b in im.blocks() if b.state == "compressed" and b.start > SIXTY)
    damaged = bytearray(read_file(base))
    damaged[victim.stored_offset:victim.stored_offset + 4] = b"\xff\xff\xff\xff"
    bad_base = write_file(tmp_path / "bad_base.img", bytes(damaged))
    other = str(tmp_path / "other.img")
    diskimage.pack(write_file(tmp_path / "zero.raw", bytes(SIZE)), other, geometry=GEOMETRY)
    cases = [
        ((top, mid, bad_base), "damaged"),
        ((top, other), "damaged"),
        ((top, mid), "cannot read"),
        ((top,), "cannot read"),
    ]
    for names, verdict in cases:
        result = diskimage.verify(names[0], parents=names[1:], threads=1 + len(names))
        assert result.verdict == verdict, names
        assert not result
        assert_same_as_dsktool(result, dsktool, *names)
    result = diskimage.verify(top, parents=[mid, bad_base])
    assert result.chain[2].state in ("unreadable", "digest mismatch")
    assert result.chain[2].computed_md5 != result.chain[2].md5
    mismatch = diskimage.verify(top, parents=[other])
    assert mismatch.chain[0].link == "mismatch"
    with diskimage.open(mid, allow_incomplete=True) as im:
        assert mismatch.chain[0].expects == im.header.md5


def test_verify_of_written_images_agrees_with_dsktool(chain, dsktool):
    """mid was written after packing: modified since packing, with a
    warning, since top reads through it; then top written too."""
    top, mid, base, _ = chain
    result = diskimage.verify(top, parents=[mid, base])
    assert result.chain[1].modified and result.chain[1].state == "modified"
    assert result.chain[1].md5 != result.chain[1].computed_md5
    assert result.verdict == "modified since packing" and result.status == 3
    assert len(result.warnings) == 1 and mid in result.warnings[0]
    assert_same_as_dsktool(result, dsktool, top, mid, base)
    with diskimage.open(top, parents=[mid, base], writable=True) as im:
        im.write(3, b"top")
        assert im.header.modified
    result = diskimage.verify(top, parents=[mid, base])
    assert [c.state for c in result.chain] == ["modified", "modified", "ok"]
    assert_same_as_dsktool(result, dsktool, top, mid, base)


# Chains whose members' sources end early, each by its own amount: the
# base packed by dskpak, every child by dsktool pack --parent from the
# disk its parents present, changed at a few offsets and cut to its
# length.  (name, [(source bytes, changed offsets)], base first.)
SHORT_SOURCES = [
    ("the chain's own absent tail under a one-byte change", [(700000, ()), (700000, (1000,))]),
    ("a shorter child over a whole parent", [(SIZE, ()), (700000, (1000,))]),
    ("a longer child over a parent with an absent tail", [(300000, ()), (700000, (1000, 500000))]),
    ("a shorter child over a parent with an absent tail", [(700000, ()), (300000, (1000,))]),
    ("a child equal to its parent", [(700000, ()), (700000, ())]),
    ("a child of no bytes", [(700000, ()), (0, ())]),
    ("a child ending on a block boundary, changed in its last block",
     [(SIZE, ()), (40 * 4096, (40 * 4096 - 10,))]),
    ("three images, each shorter", [(SIZE, ()), (900000, (1000,)), (500000, (200000,))]),
    ("three images, a short middle under a longer top", [(500000, ()), (300000, (5000,)), (900000, (1000,))]),
]


@pytest.mark.parametrize("levels", [c[1] for c in SHORT_SOURCES], ids=[c[0] for c in SHORT_SOURCES])
def test_verify_of_chains_with_short_sources(tmp_path, dsktool, dskpak, levels):
    g = GEOMETRY
    names = []
    for level, (length, changes) in enumerate(levels):
        if names:
            with diskimage.open(names[0], parents=names[1:]) as im:
                data = bytearray(im.read(0, SIZE))
        else:
            data = bytearray(disk_bytes(SIZE, seed=21))
        for offset in changes:
            data[offset] ^= 0xFF
        source = write_file(tmp_path / f"l{level}.raw", bytes(data[:length]))
        image = str(tmp_path / f"l{level}.img")
        if names:
            run([dsktool, "pack", "-q", source, image, "--geometry", f"{g.cylinders},{g.heads},{g.sectors}",
                 *[a for p in names for a in ("--parent", p)]])
        else:
            run([dskpak, source, image, 0, g.cylinders, g.heads, g.sectors])
        names.insert(0, image)
    result = diskimage.verify(names[0], parents=names[1:])
    assert result.verdict == "intact", str(result)
    assert all(c.state.startswith("ok") for c in result.chain)
    assert_same_as_dsktool(result, dsktool, *names)
