"""Packing raw dumps into images: diskimage.pack()."""

from __future__ import annotations

import errno
import operator
import os
import stat
import tempfile
from typing import Callable, Optional, Sequence, Tuple, Union

from . import _diskimage
from ._errors import InUseError, MissingParentError, RefusedError, in_use_reason
from ._image import SECTOR_SIZE, Geometry, Header, PathArg, _path, _paths
from ._image import _open_chain, _refuse_directory

_COMPRESSIONS = {"none": 0, "zlib": 1}


def _deflater(choice: Optional[str]) -> Tuple[int, int]:
    """(codec, level) of "zlib", "zlib:LEVEL", "libdeflate" or "libdeflate:LEVEL"."""
    if choice is None:
        return _diskimage.DEFLATE_ZLIB, 0
    parsed = _diskimage.parse_deflate(choice)
    if parsed is None:
        raise ValueError(f"deflate: {_diskimage.DEFLATE_OPTION_TEXT}, not {choice!r}")
    return parsed


def source_size(path: PathArg) -> int:
    """The bytes of a regular file or block device."""
    info = os.stat(path)
    if stat.S_ISREG(info.st_mode):
        return info.st_size
    with open(path, "rb") as f:
        return f.seek(0, os.SEEK_END)


def derive_geometry(size: int) -> Geometry:
    """The geometry `dsktool pack` derives for a source of `size` bytes:
    C x 16 x 63 while that needs at most 1024 cylinders (504 MiB),
    C x 255 x 63 beyond, with C the fewest cylinders that hold every byte.  Raises
    ValueError for 0 bytes or a disk too large for the format."""
    sectors = -(-size // SECTOR_SIZE)
    heads = 16 if sectors <= 1024 * 16 * 63 else 255
    cylinders = -(-sectors // (heads * 63))
    # Sector numbers are 32-bit, with room for the last block.
    if size <= 0 or cylinders * heads * 63 + 2047 > 0xFFFFFFFF:
        raise ValueError(f"no geometry fits a disk of {size} bytes")
    return Geometry(cylinders, heads, 63)


def _process_umask() -> int:
    try:
        with open("/proc/self/status", "r") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


_UINT32 = 0xFFFFFFFF
_MAX_THREADS = 256  # as dsktool's --threads


def _whole_numbers(geometry) -> Tuple[int, int, int]:
    """(cylinders, heads, sectors) of a Geometry or a 3-tuple of whole
    numbers from 0 to 2^32-1; ValueError otherwise."""
    try:
        values = tuple(operator.index(v) for v in geometry)
    except TypeError:
        values = ()
    if len(values) != 3 or not all(0 <= v <= _UINT32 for v in values):
        raise ValueError("geometry: give (cylinders, heads, sectors per track), whole numbers "
                         f"(such as (20, 16, 63)), not {geometry!r}")
    return values


def _refuse_an_input(destination: str, inputs: Sequence[str]) -> None:
    for other in inputs:
        if _same_file(other, destination):
            raise RefusedError(f"refusing to write {destination}: it is the input {other} "
                               "(creating it would destroy the data before it is read)",
                               destination, other)


def _lock_target(destination: str, force: bool) -> "_diskimage.TargetLock":
    """The lock of an existing `destination`, held until it is replaced; a
    target in use (first) or, unless `force`, one holding other data is
    refused."""
    lock = _diskimage.TargetLock(destination)
    if lock.in_use:
        raise InUseError(6, in_use_reason(destination), "cannot create", destination, None,
                         errno.EBUSY)
    try:
        info = os.stat(destination)
    except OSError:
        return lock
    if not stat.S_ISREG(info.st_mode):
        # The new image is renamed over the target: a device or a pipe
        # would lose its name to a plain file.
        lock.release()
        raise RefusedError(f"refusing to replace {destination}: it is not a regular file "
                           "(pack writes a new image file)", destination)
    if not force and info.st_size > 0 and not _diskimage.begins_like_an_image(destination):
        lock.release()
        raise RefusedError(f"refusing to replace {destination}: it exists and is not a disk image "
                           "(give force=True to replace it)", destination)
    return lock


def _pack_into(source: str, destination: str, geometry, block_size: int, compression: str,
               parents: Tuple[str, ...], writable: bool, threads: int, codec: int, level: int,
               progress) -> None:
    """The pack itself, into a temporary file renamed over `destination`."""
    if geometry is None:
        geometry = derive_geometry(source_size(source))
    cylinders, heads, sectors = _whole_numbers(geometry)
    if not 0 <= block_size <= _UINT32:
        raise ValueError(f"block_size: 1 to 2047 sectors, not {block_size}")
    problem = _diskimage.template_problem(cylinders, heads, sectors, block_size,
                                          _COMPRESSIONS[compression])
    if problem is not None:
        code, reason = problem
        raise RefusedError(f"cannot create {destination}: {reason} (code {code})", destination)
    directory = os.path.dirname(os.path.abspath(destination))
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(destination) + ".",
                                     suffix=".tmp", dir=directory)
    os.close(fd)
    try:
        _diskimage.pack(source, temporary, destination, cylinders, heads, sectors,
                        block_size, _COMPRESSIONS[compression], bool(writable),
                        list(parents), threads, codec, level, progress)
        os.chmod(temporary, 0o666 & ~_process_umask())
        os.replace(temporary, destination)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def pack(source: PathArg, destination: PathArg,
         geometry: Optional[Union[Geometry, Tuple[int, int, int]]] = None,
         block_size: int = 8, compression: str = "zlib",
         parent: Union[PathArg, Sequence[PathArg], None] = None,
         writable: bool = False, threads: int = 0,
         progress: Optional[Callable[[int, int], None]] = None,
         deflate: Optional[str] = None, force: bool = False) -> Header:
    """Packs the raw dump `source` into a new image `destination`.

    geometry
        (cylinders, heads, sectors); None derives one from the source's
        size (see derive_geometry).  A source shorter than the geometry
        leaves an absent tail; one longer has its extra bytes left out.
    block_size
        sectors per block, 1 to 2047.
    compression
        "zlib" (blocks stored as deflate streams where that is shorter) or
        "none".
    parent
        for a difference image: the parent image, or its chain as a list
        from the nearest to the farthest; every block whose sectors the
        chain already holds with equal contents is left out (whatever the
        chain's block sizes), and the header names the parent's digest.
    writable
        sets the header's writable flag.
    threads
        deflate threads; 0 is one per core, 1 packs on the calling thread.
    progress
        called as progress(done_blocks, total_blocks) while packing (at most
        about twice a second) and once at the end with done == total, on
        the calling thread.  An exception it raises ends the pack: the
        exception propagates and nothing is left at `destination`.
    deflate
        the deflate implementation for zlib images: "zlib" (the default,
        level 9, the same bytes as dskpak) or "libdeflate" (much faster,
        as small or smaller), optionally with a level: "libdeflate:6".
        Any reader decodes either.
    force
        replace a `destination` that exists and is not an image.

    Before anything is written it refuses, as ``dsktool pack`` does, with
    RefusedError (a ValueError) and dsktool's message: a `destination` that
    is the source or a parent, a source that is itself an image (the
    arguments swapped), a `destination` that exists and is not an image
    (unless `force`) or is not a regular file, settings that make no
    image; an existing
    `destination` in use (served, mounted, open as an Image) raises
    InUseError.

    Returns the new image's Header.  Raises Error (or MissingFileError for a
    missing source or parent) on failure; the image is written to a
    temporary file beside `destination` and renamed over it only when
    complete, so a failure leaves no partial output and an existing
    `destination` untouched (and locked, as the tools lock it, until it is
    replaced).  The interpreter lock is released while it packs.
    """
    source = _path(source)
    destination = _path(destination)
    parents = _paths(parent)
    if compression not in _COMPRESSIONS:
        raise ValueError(f"compression must be one of {sorted(_COMPRESSIONS)}, not {compression!r}")
    threads = operator.index(threads)
    if not 0 <= threads <= _MAX_THREADS:
        raise ValueError(f"threads: 0 for one per core, at most {_MAX_THREADS}, not {threads}")
    codec, level = _deflater(deflate)
    _refuse_an_input(destination, (source, *parents))
    _refuse_directory(source, "it is a directory, not a raw disk dump")
    if _diskimage.begins_like_an_image(source):
        raise RefusedError(f"input file {source} is already a disk image (did you swap the arguments?)",
                           source)
    if parents:
        # Blocks the chain leaves to a parent not given could not be compared.
        with _open_chain([parents[-1]], False, complete=False) as farthest:
            if farthest.header.has_parent:
                raise MissingParentError(list(parents), parents[-1], "after it in parent")
    target_lock = _lock_target(destination, force)
    try:
        _pack_into(source, destination, geometry, operator.index(block_size), compression,
                   parents, writable, threads, codec, level, progress)
    finally:
        target_lock.release()
    # Only the new image's own header is read: its parents need not all
    # have been given.
    with _open_chain([os.fsdecode(os.fspath(destination))], False, complete=False) as image:
        return image.header
