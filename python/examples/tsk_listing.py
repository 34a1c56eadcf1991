#!/usr/bin/env python3
"""List and extract the files of the file systems on an image, with The
Sleuth Kit's Python bindings (pytsk3) reading through diskimage.

    tsk_listing.py IMAGE [--parent P]...                 list every file system
    tsk_listing.py IMAGE [--parent P]... --extract PARTITION PATH OUTPUT

Give a difference image's whole chain, nearest parent first, as for
dsktool.  The listing has the format of `fls -r -p`, one block per
partition (or one for a disk without a partition table): "type/type
inode:<TAB>path", with " * " before the inode for a deleted entry.  Each
block begins "# partition N: ...", N counted from 1 in the order of the
partition table; --extract takes that N.

It needs the diskimage package importable (installed, or PYTHONPATH set
to build/python/package) and Debian's python3-tsk.
"""

import argparse
import sys

import pytsk3

import diskimage


class DiskImageInfo(pytsk3.Img_Info):
    """A pytsk3 image whose bytes come from a diskimage.Image."""

    def __init__(self, image):
        self._image = image
        super().__init__(url="", type=pytsk3.TSK_IMG_TYPE_EXTERNAL)

    def close(self):
        pass  # the Image is closed by its owner

    def read(self, offset, size):
        return self._image.read(offset, size)

    def get_size(self):
        return self._image.size


def file_systems(img):
    """(partition description, byte offset) of every file system: the
    partitions of the volume system, or the whole disk when it has none."""
    try:
        volumes = pytsk3.Volume_Info(img)
    except OSError:
        return [("whole disk", 0)]
    block = volumes.info.block_size
    found = []
    for part in volumes:
        if part.flags != pytsk3.TSK_VS_PART_FLAG_ALLOC:
            continue
        found.append((part.desc.decode(errors="replace"), part.start * block))
    return found


# pytsk3's enumeration values are not hashable: the tables are keyed by int.
_NAME_TYPES = {
    pytsk3.TSK_FS_NAME_TYPE_UNDEF: "-", pytsk3.TSK_FS_NAME_TYPE_FIFO: "p",
    pytsk3.TSK_FS_NAME_TYPE_CHR: "c", pytsk3.TSK_FS_NAME_TYPE_DIR: "d",
    pytsk3.TSK_FS_NAME_TYPE_BLK: "b", pytsk3.TSK_FS_NAME_TYPE_REG: "r",
    pytsk3.TSK_FS_NAME_TYPE_LNK: "l", pytsk3.TSK_FS_NAME_TYPE_SOCK: "s",
    pytsk3.TSK_FS_NAME_TYPE_SHAD: "h", pytsk3.TSK_FS_NAME_TYPE_WHT: "w",
    pytsk3.TSK_FS_NAME_TYPE_VIRT: "v", pytsk3.TSK_FS_NAME_TYPE_VIRT_DIR: "V",
}
_META_TYPES = {
    pytsk3.TSK_FS_META_TYPE_UNDEF: "-", pytsk3.TSK_FS_META_TYPE_REG: "r",
    pytsk3.TSK_FS_META_TYPE_DIR: "d", pytsk3.TSK_FS_META_TYPE_FIFO: "p",
    pytsk3.TSK_FS_META_TYPE_CHR: "c", pytsk3.TSK_FS_META_TYPE_BLK: "b",
    pytsk3.TSK_FS_META_TYPE_LNK: "l", pytsk3.TSK_FS_META_TYPE_SHAD: "h",
    pytsk3.TSK_FS_META_TYPE_SOCK: "s", pytsk3.TSK_FS_META_TYPE_WHT: "w",
    pytsk3.TSK_FS_META_TYPE_VIRT: "v", pytsk3.TSK_FS_META_TYPE_VIRT_DIR: "V",
}
_NAME_TYPES = {int(k): v for k, v in _NAME_TYPES.items()}
_META_TYPES = {int(k): v for k, v in _META_TYPES.items()}
_DIRECTORIES = (int(pytsk3.TSK_FS_META_TYPE_DIR), int(pytsk3.TSK_FS_META_TYPE_VIRT_DIR))


def list_files(fs):
    """Every entry below the root, depth first as `fls -r -p` lists them:
    (fls line, path, is a regular file)."""
    entries = []

    def walk(directory, prefix, seen):
        for entry in directory:
            name = entry.info.name
            text = name.name.decode("utf-8", errors="replace")
            if text in (".", ".."):
                continue
            meta = entry.info.meta
            meta_type = int(meta.type if meta is not None else pytsk3.TSK_FS_META_TYPE_UNDEF)
            deleted = " *" if int(name.flags) & int(pytsk3.TSK_FS_NAME_FLAG_UNALLOC) else ""
            line = (f"{_NAME_TYPES.get(int(name.type), '-')}/{_META_TYPES.get(meta_type, '-')}"
                    f"{deleted} {name.meta_addr}:\t{prefix}{text}")
            regular = meta_type == int(pytsk3.TSK_FS_META_TYPE_REG) and not deleted
            entries.append((line, prefix + text, regular))
            if meta_type in _DIRECTORIES and not deleted and name.meta_addr not in seen:
                walk(entry.as_directory(), prefix + text + "/", seen | {name.meta_addr})

    root = fs.open_dir("/")
    walk(root, "", {root.info.addr})
    return entries


def extract(fs, path):
    """The bytes of the file at `path`."""
    f = fs.open(path)
    size = f.info.meta.size
    out = bytearray()
    while len(out) < size:
        chunk = f.read_random(len(out), min(1 << 20, size - len(out)))
        if not chunk:
            break
        out += chunk
    return bytes(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("--parent", action="append", default=[])
    parser.add_argument("--extract", nargs=3, metavar=("PARTITION", "PATH", "OUTPUT"))
    args = parser.parse_args(argv)
    with diskimage.open(args.image, parents=args.parent) as image:
        img = DiskImageInfo(image)
        systems = file_systems(img)
        if args.extract:
            number, path, output = args.extract
            if not number.isdigit() or not 1 <= int(number) <= len(systems):
                parser.error(f"no partition {number}: the image has partition"
                             f"{'' if len(systems) == 1 else 's'} 1"
                             f"{'' if len(systems) == 1 else f' to {len(systems)}'}")
            _, offset = systems[int(number) - 1]
            with open(output, "wb") as out:
                out.write(extract(pytsk3.FS_Info(img, offset=offset), path))
            return 0
        for number, (desc, offset) in enumerate(systems, start=1):
            print(f"# partition {number}: {desc} at byte {offset}")
            for line, _, _ in list_files(pytsk3.FS_Info(img, offset=offset)):
                print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
