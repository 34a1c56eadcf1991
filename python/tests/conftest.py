"""Fixtures of the package's tests: raw disks with varied content, images
packed from them, and the built tools.

The tools come from the environment CTest sets (DSKTOOL, DSKPAK); tests that
need them are skipped when they are not set.
"""

import os
import random
import subprocess

import pytest

import diskimage

DSKTOOL = os.environ.get("DSKTOOL", "")
DSKPAK = os.environ.get("DSKPAK", "")
SECTOR = 512


def disk_bytes(size, seed):
    """`size` bytes that look like a disk: random runs, text, zero blocks
    and runs of one repeated sector, in an order fixed by `seed`."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        run = rng.choice((512, 4096, 3 * 4096 + 512, 16384))
        if kind == 0:
            out += rng.randbytes(run)
        elif kind == 1:
            words = b"sector block image chain parent digest ".split()
            while run > 0:
                w = rng.choice(words) + b" "
                out += w[:run]
                run -= len(w)
        elif kind == 2:
            out += bytes(run)
        else:
            out += rng.randbytes(SECTOR) * (run // SECTOR)
    return bytes(out[:size])


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def tool_env():
    """The environment for programs that are not the project's: without
    the sanitizer runtime the package's tests may preload."""
    env = dict(os.environ)
    preload = env.get("DISKIMAGE_TEST_PRELOAD")
    if preload and env.get("LD_PRELOAD") == preload:
        del env["LD_PRELOAD"]
    return env


def run(args, check=True, **kwargs):
    """Runs a program; returns the CompletedProcess (text output)."""
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=check,
                          timeout=600, **kwargs)


@pytest.fixture
def dsktool():
    if not DSKTOOL:
        pytest.skip("DSKTOOL is not set (run through ctest)")
    return DSKTOOL


@pytest.fixture
def dskpak():
    if not DSKPAK:
        pytest.skip("DSKPAK is not set (run through ctest)")
    return DSKPAK


# A geometry of 40 x 4 x 17 sectors: 1,392,640 bytes, 340 blocks of 8 sectors.
GEOMETRY = diskimage.Geometry(40, 4, 17)


@pytest.fixture
def raw_disk(tmp_path):
    """(path, bytes) of a raw dump exactly GEOMETRY.size long."""
    data = disk_bytes(GEOMETRY.size, seed=1)
    return write_file(tmp_path / "disk.raw", data), data


@pytest.fixture
def packed(tmp_path, raw_disk):
    """(image path, raw bytes): raw_disk packed read-only, zlib, 8-sector blocks."""
    path, data = raw_disk
    image = str(tmp_path / "disk.img")
    diskimage.pack(path, image, geometry=GEOMETRY, threads=1)
    return image, data


@pytest.fixture
def writable_image(tmp_path, raw_disk):
    """(image path, raw bytes): raw_disk packed writable."""
    path, data = raw_disk
    image = str(tmp_path / "rw.img")
    diskimage.pack(path, image, geometry=GEOMETRY, writable=True, threads=1)
    return image, data
