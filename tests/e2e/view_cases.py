"""The disk-view case table (tests/fixtures/disk_view_cases.json) for the
Python tests of the front-ends: its chains, the bytes and states of their
disks, and each front-end's words for those states.  The table's own
"about" text defines the fills; fill_bytes() follows it.  The chains are
built into files by tests/programs/make_view_chain.
"""

import json
import os
import subprocess

SECTOR = 512
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                     "disk_view_cases.json")
MASK = 0xFFFFFFFF


def chains():
    with open(TABLE) as f:
        return json.load(f)["chains"]


def _noise(k, offset):
    h = ((offset + 1) * 0x9E3779B1 + k * 0x85EBCA77) & MASK
    h ^= h >> 16
    h = (h * 0x7FEB352D) & MASK
    h ^= h >> 15
    h = (h * 0x846CA68B) & MASK
    h ^= h >> 16
    return h & 0xFF


def fill_bytes(fill, offset, length):
    """`length` bytes of `fill` from disk offset `offset`."""
    if fill == "zero":
        return bytes(length)
    kind, k = fill.split(":")
    k = int(k)
    if kind == "text":
        line = b"sector data %d of the disk view cases\n" % k
        return bytes(line[(offset + i) % len(line)] for i in range(length))
    if kind == "noise":
        return bytes(_noise(k, offset + i) for i in range(length))
    raise ValueError("unknown fill " + fill)


def expected_disk(chain):
    """The disk's bytes where the runs give them (missing runs as zeros)."""
    disk = bytearray(chain["disk_bytes"])
    for start, end, _image, _state, fill in chain["runs"]:
        if fill is not None:
            disk[start * SECTOR:end * SECTOR] = fill_bytes(fill, start * SECTOR,
                                                           (end - start) * SECTOR)
    return disk


def after_writes(chain):
    """The disk after the chain's writes."""
    disk = expected_disk(chain)
    for offset, length, fill in chain["writes"]:
        disk[offset:offset + length] = fill_bytes(fill, offset, length)
    return bytes(disk)


def sector_states(chain):
    """(image, state) of every sector of the disk."""
    out = []
    for start, end, image, state, _fill in chain["runs"]:
        out += [(image, state)] * (end - start)
    return out


def complete(chain):
    return chain["open"] == len(chain["images"])


def wrong_link(chain):
    """The index of the image whose parent digest does not name the next
    one, or None."""
    return chain.get("wrong_link")


def build(chain, directory, program):
    """Writes the chain's files into `directory` with make_view_chain;
    returns the paths of the images to open, nearest first."""
    out = subprocess.run([program, chain["name"], directory], capture_output=True,
                         check=True, timeout=120).stdout.decode().split()
    return out[:chain["open"]]


# Each front-end's words for the table's states.
NBD_STATE = {"data": 0, "deflated": 0, "zero": 2, "hole": 3}
MAP_STATE = {"data": "raw", "deflated": "compressed", "zero": "zero", "hole": "absent",
             "missing": "absent"}


def per_sector(runs):
    """Expands (offset, length, value) byte runs into one value a sector."""
    out = []
    for offset, length, value in runs:
        assert offset % SECTOR == 0 and length % SECTOR == 0, (offset, length)
        assert offset == len(out) * SECTOR, (offset, len(out))
        out += [value] * (length // SECTOR)
    return out
