"""The disk-view case table (tests/fixtures/disk_view_cases.json) through
the package: Image.size, Image.read of the table's ranges and its failing
ones, Image.blocks() against the table's runs, and Image.write of its
writes.  The same table drives the library, dsktool serve, the nbdkit
plugin and `dsktool map` (see view_cases.py beside their tests)."""

import os
import sys

import pytest

import diskimage

SOURCE_DIR = os.environ.get("DISKIMAGE_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("DISKIMAGE_BUILD_DIR", "")
MAKE_VIEW_CHAIN = os.path.join(BUILD_DIR, "tests", "make_view_chain") if BUILD_DIR else ""

if SOURCE_DIR:
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
view_cases = pytest.importorskip("view_cases")


def chain_ids():
    return [c["name"] for c in view_cases.chains()]


@pytest.fixture(params=chain_ids())
def chain(request, tmp_path):
    """(table entry, image paths nearest first) of one chain."""
    if not MAKE_VIEW_CHAIN or not os.path.exists(MAKE_VIEW_CHAIN):
        pytest.skip("make_view_chain was not built (run through ctest)")
    entry = next(c for c in view_cases.chains() if c["name"] == request.param)
    return entry, view_cases.build(entry, str(tmp_path), MAKE_VIEW_CHAIN)


def open_chain(entry, files, writable=False):
    if "wrong_link" in entry:
        # open() checks every link strictly: the package reads such a chain
        # only through verify(), which reports each link.
        pytest.skip("a chain with a wrong link does not open")
    return diskimage.open(files[0], files[1:], writable,
                          allow_incomplete=not view_cases.complete(entry))


def test_links_under_each_policy(chain):
    entry, files = chain
    if "wrong_link" not in entry:
        pytest.skip("every link of this chain is right")
    wrong = entry["wrong_link"]
    with pytest.raises(diskimage.Error) as refused:
        diskimage.open(files[0], files[1:])
    assert refused.value.code == 12
    assert refused.value.filename == files[wrong] and refused.value.filename2 == files[wrong + 1]
    links = [check.link for check in diskimage.verify(files[0], files[1:]).chain]
    assert links == ["mismatch" if i == wrong else "ok" if i + 1 < len(files) else "none"
                     for i in range(len(files))]


def test_reads_and_failures(chain):
    entry, files = chain
    disk = view_cases.expected_disk(entry)
    with open_chain(entry, files) as image:
        assert image.size == entry["disk_bytes"]
        for offset, length in entry["reads"]:
            assert image.read(offset, length) == bytes(disk[offset:offset + length]), (offset, length)
        # A read into a missing run raises; one past the disk's end comes
        # back short, as a file's read does.
        for offset, length in entry["fails"]:
            try:
                got = image.read(offset, length)
            except diskimage.Error:
                continue
            assert len(got) < length and offset + len(got) <= image.size, (offset, length)


def test_blocks_follow_the_table(chain):
    entry, files = chain
    with open_chain(entry, files) as image:
        got = view_cases.per_sector([(b.start, b.length, (b.level, b.state)) for b in image.blocks()])
    want = [(level, view_cases.MAP_STATE[state]) for level, state in view_cases.sector_states(entry)]
    assert got == want


def test_writes(chain):
    entry, files = chain
    if not entry["writes"]:
        pytest.skip("no writes in this chain")
    with open_chain(entry, files, writable=True) as image:
        for offset, length, fill in entry["writes"]:
            image.write(offset, view_cases.fill_bytes(fill, offset, length))
    with open_chain(entry, files) as image:
        assert image.read(0, image.size) == view_cases.after_writes(entry)
