"""Forensic use: The Sleuth Kit's Python bindings (pytsk3) read a packed
image and a difference image through diskimage, list the files of a FAT
and an ext4 file system on an MBR-partitioned disk exactly as `fls` lists
them on the raw dumps, and extract files equal to the originals.  `mmls`
and `fls` on the disk that `dsktool mount` shows give the same answers.

Needs python3-tsk, sleuthkit, mtools and e2fsprogs; skipped without them.
The mount cross-check is skipped, with the reason, where FUSE cannot mount.
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import time

import pytest

import diskimage
from conftest import DSKTOOL, run, tool_env, write_file

pytsk3 = pytest.importorskip("pytsk3", reason="python3-tsk (pytsk3) is not installed")
for program in ("mformat", "mcopy", "mmd", "mdel", "mke2fs", "debugfs", "fls", "mmls"):
    if shutil.which(program) is None and not os.path.exists(f"/usr/sbin/{program}"):
        pytest.skip(f"{program} is not installed", allow_module_level=True)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import tsk_listing  # noqa: E402  (the example this test exercises)

SECTOR = 512
FAT_START, EXT_START, PART_SECTORS = 2048, 2048 + 16384, 16384
GEOMETRY = diskimage.Geometry(35, 16, 63)   # 35280 sectors, past both partitions


def tool(*args, cwd=None):
    env = tool_env()
    env["MTOOLS_SKIP_CHECK"] = "1"
    env["PATH"] = env.get("PATH", "") + ":/usr/sbin:/sbin"
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=True,
                          env=env, cwd=cwd, timeout=600).stdout


def text(seed, size):
    rng = random.Random(seed)
    words = "evidence disk sector block image chain parent digest report".split()
    out, length = [], 0
    while length < size:
        out.append(rng.choice(words))
        length += len(out[-1]) + 1
    return (" ".join(out) + "\n").encode()[:size]


def mbr(partitions):
    """A classic partition table: (type, first sector, sectors) each."""
    table = bytearray(SECTOR)
    for i, (kind, first, count) in enumerate(partitions):
        table[446 + 16 * i:462 + 16 * i] = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", kind,
                                                        b"\xfe\xff\xff", first, count)
    table[510:512] = b"\x55\xaa"
    return bytes(table)


def make_fat(path, files, scratch):
    write_file(path, bytes(PART_SECTORS * SECTOR))
    tool("mformat", "-i", path, "-T", PART_SECTORS, "-h", 16, "-s", 63, "-v", "EVIDENCE", "::")
    for name, data in files.items():
        parts = name.split("/")
        for depth in range(1, len(parts)):
            subprocess.run(["mmd", "-D", "s", "-i", path, "::/" + "/".join(parts[:depth])],
                           capture_output=True, env={**tool_env(), "MTOOLS_SKIP_CHECK": "1"})
        local = write_file(os.path.join(scratch, "f"), data)
        tool("mcopy", "-o", "-i", path, local, "::/" + name)


def make_ext4(path, files, scratch):
    staging = os.path.join(scratch, "ext4-tree")
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(staging, name)), exist_ok=True)
        write_file(os.path.join(staging, name), data)
    os.symlink("notes.txt", os.path.join(staging, "link-to-notes"))
    tool("mke2fs", "-q", "-t", "ext4", "-F", "-d", staging, "-E", "root_owner=0:0", path,
         f"{PART_SECTORS * SECTOR // 1024}k")


def raw_disk(path, fat, ext):
    with open(path, "wb") as out:
        out.write(mbr([(0x06, FAT_START, PART_SECTORS), (0x83, EXT_START, PART_SECTORS)]))
        out.write(bytes((FAT_START - 1) * SECTOR))
        for part in (fat, ext):
            with open(part, "rb") as f:
                out.write(f.read())
        out.truncate(GEOMETRY.size)
    return path


@pytest.fixture(scope="module")
def evidence(tmp_path_factory):
    """Two versions of one disk, as raw dumps and as images: the first
    packed, the second a difference image over it.  Returns a dict with the
    paths and the files each version's file systems hold."""
    d = tmp_path_factory.mktemp("evidence")
    rng = random.Random(21)
    fat_v1 = {
        "README.TXT": text(1, 700),
        "docs/report.txt": text(2, 20000),
        "docs/A long file name.txt": text(3, 3000),
        "data/random.bin": rng.randbytes(300000),
        "data/empty.dat": b"",
        "deep/a/b/c/leaf.txt": text(4, 100),
    }
    ext_v1 = {
        "notes.txt": text(5, 5000),
        "src/main.c": text(6, 12000),
        "big.bin": rng.randbytes(600000) + text(7, 400000),
        "empty": b"",
        "deep/x/y/z.txt": text(8, 50),
    }
    fat, ext = str(d / "fat.part"), str(d / "ext.part")
    make_fat(fat, fat_v1, str(d))
    make_ext4(ext, ext_v1, str(d))
    raw1 = raw_disk(str(d / "v1.raw"), fat, ext)

    # The second version: files added, changed and deleted in place.
    fat_v2 = dict(fat_v1)
    fat_v2["README.TXT"] = text(9, 1500)
    fat_v2["data/new.bin"] = rng.randbytes(50000)
    del fat_v2["docs/report.txt"]
    for name in ("README.TXT", "data/new.bin"):
        tool("mcopy", "-o", "-i", fat, write_file(d / "f", fat_v2[name]), "::/" + name)
    tool("mdel", "-i", fat, "::/docs/report.txt")
    ext_v2 = dict(ext_v1)
    ext_v2["added.txt"] = text(10, 7000)
    del ext_v2["notes.txt"]
    write_file(d / "added.txt", ext_v2["added.txt"])
    commands = write_file(d / "debugfs.cmd", f"cd /\nrm notes.txt\nwrite {d / 'added.txt'} "
                                             f"added.txt\n".encode())
    tool("debugfs", "-w", "-f", commands, ext)
    raw2 = raw_disk(str(d / "v2.raw"), fat, ext)

    base, child = str(d / "v1.img"), str(d / "v2.img")
    diskimage.pack(raw1, base, geometry=GEOMETRY)
    diskimage.pack(raw2, child, geometry=GEOMETRY, parent=base)
    return {
        "dir": d,
        "versions": [
            {"raw": raw1, "image": base, "parents": [], "files": [fat_v1, ext_v1]},
            {"raw": raw2, "image": child, "parents": [base], "files": [fat_v2, ext_v2]},
        ],
    }


def fls(path, start):
    return tool("fls", "-r", "-p", "-o", start, path).splitlines()


@pytest.mark.parametrize("version", [0, 1], ids=["packed", "difference"])
def test_pytsk3_lists_and_extracts_through_diskimage(evidence, version):
    v = evidence["versions"][version]
    with diskimage.open(v["image"], parents=v["parents"]) as image:
        img = tsk_listing.DiskImageInfo(image)
        assert img.get_size() == GEOMETRY.size
        systems = tsk_listing.file_systems(img)
        assert [offset for _, offset in systems] == [FAT_START * SECTOR, EXT_START * SECTOR]
        for (desc, offset), originals in zip(systems, v["files"]):
            fs = pytsk3.FS_Info(img, offset=offset)
            entries = tsk_listing.list_files(fs)
            assert [line for line, _, _ in entries] == fls(v["raw"], offset // SECTOR)
            regular = {path for _, path, is_file in entries if is_file}
            for name, data in originals.items():
                # FAT keeps 8.3 names in upper case unless a long name is needed.
                match = next(p for p in regular if p.lower() == name.lower())
                assert tsk_listing.extract(fs, match) == data, name
    if version == 1:
        # The deleted file shows as deleted, as fls shows it.
        deleted = [line for line in fls(v["raw"], FAT_START) if " * " in line]
        assert deleted, fls(v["raw"], FAT_START)


def test_example_program_lists_and_extracts(evidence, tmp_path):
    v = evidence["versions"][1]
    example = os.path.join(os.path.dirname(tsk_listing.__file__), "tsk_listing.py")
    args = [sys.executable, example, v["image"], "--parent", v["parents"][0]]
    listing = run(args, env=os.environ).stdout.splitlines()
    assert listing[0].startswith("# partition 1:")
    assert fls(v["raw"], EXT_START)[0] in listing
    out = str(tmp_path / "added.txt")
    run(args + ["--extract", "2", "added.txt", out], env=os.environ)
    assert open(out, "rb").read() == v["files"][1]["added.txt"]
    # A partition the table does not have: a usage error naming the range.
    wrong = subprocess.run(args + ["--extract", "3", "added.txt", out], env=os.environ,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert wrong.returncode == 2
    assert b"no partition 3: the image has partitions 1 to 2" in wrong.stderr


def fuse_unusable():
    if not DSKTOOL:
        return "DSKTOOL is not set (run through ctest)"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse does not exist"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is not readable and writable"
    if shutil.which("fusermount3") is None:
        return "fusermount3 is not installed"
    return None


class Mounted:
    """`dsktool mount` of an image in the foreground, until unmount()."""

    def __init__(self, image, parents, mountpoint):
        args = [DSKTOOL, "mount", image, mountpoint]
        for p in parents:
            args += ["--parent", p]
        self.mountpoint = mountpoint
        self.disk = os.path.join(mountpoint, "disk.img")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=tool_env())
        self.ready = False
        for _ in range(600):
            if self.proc.poll() is not None:
                break
            if os.path.ismount(mountpoint) and os.path.exists(self.disk):
                self.ready = True
                break
            time.sleep(0.05)

    def unmount(self):
        if self.proc.poll() is None:
            subprocess.run(["fusermount3", "-u", self.mountpoint], capture_output=True, timeout=60)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=60)
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stderr.close()
        return self.proc.returncode, err


@pytest.mark.parametrize("version", [0, 1], ids=["packed", "difference"])
def test_sleuthkit_through_dsktool_mount(evidence, version, tmp_path):
    why = fuse_unusable()
    if why:
        pytest.skip(f"cannot mount with FUSE here: {why}")
    v = evidence["versions"][version]
    mountpoint = str(tmp_path / "mnt")
    os.mkdir(mountpoint)
    m = Mounted(v["image"], v["parents"], mountpoint)
    try:
        if not m.ready:
            rc, err = m.unmount()
            if "cannot mount" in err:
                pytest.skip(f"cannot mount with FUSE here: exit {rc}: {err.strip()}")
            pytest.fail(f"mount did not come up (exit {rc}): {err}")
        assert tool("mmls", m.disk) == tool("mmls", v["raw"])
        for start in (FAT_START, EXT_START):
            assert fls(m.disk, start) == fls(v["raw"], start)
    finally:
        if m.proc.poll() is None or not m.proc.stderr.closed:
            rc, err = m.unmount()
            assert "AddressSanitizer" not in err and "runtime error" not in err
