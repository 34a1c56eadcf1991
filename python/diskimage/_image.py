"""Open images: diskimage.open() and the Image it returns."""

from __future__ import annotations

import operator
import os
from typing import TYPE_CHECKING, Iterator, NamedTuple, Optional, Sequence, Tuple, Union

from . import _diskimage
from ._errors import Error, MissingParentError, NotWritableError

if TYPE_CHECKING:
    from ._file import ImageFile

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

SECTOR_SIZE = _diskimage.SECTOR_SIZE
FLAG_HAS_PARENT = _diskimage.FLAG_HAS_PARENT
FLAG_WRITABLE = _diskimage.FLAG_WRITABLE
FLAG_MODIFIED = _diskimage.FLAG_MODIFIED
FLAG_JOURNAL = _diskimage.FLAG_JOURNAL

class Geometry(NamedTuple):
    """The drive geometry: cylinders x heads x sectors per track."""

    cylinders: int
    heads: int
    sectors: int

    @property
    def total_sectors(self) -> int:
        """cylinders x heads x sectors."""
        return self.cylinders * self.heads * self.sectors

    @property
    def size(self) -> int:
        """The disk's bytes: total_sectors x 512."""
        return self.total_sectors * SECTOR_SIZE


class Header(NamedTuple):
    """The image's 76-byte header, decoded; the digests in lower-case hex.

    ``flags`` holds FLAG_HAS_PARENT (0x1), FLAG_WRITABLE (0x2),
    FLAG_MODIFIED (0x4, written since its digest was made) and FLAG_JOURNAL
    (0x8, the file carries the library's write-ahead journal: set before
    the first write; a reader that does not know the journal sees the
    image as of its last flush); ``compression``
    is 0 (none) or 1 (zlib); ``block_size`` is in sectors; ``parent_md5``
    is all zeros without a parent.
    """

    length: int
    version: int
    flags: int
    compression: int
    block_size: int
    total_blocks: int
    cylinders: int
    heads: int
    sectors: int
    md5: str
    parent_md5: str

    @property
    def geometry(self) -> Geometry:
        return Geometry(self.cylinders, self.heads, self.sectors)

    @property
    def has_parent(self) -> bool:
        """True for a difference image, whose absent blocks come from a parent."""
        return bool(self.flags & FLAG_HAS_PARENT)

    @property
    def writable(self) -> bool:
        """True when the image may be opened for writing."""
        return bool(self.flags & FLAG_WRITABLE)

    @property
    def modified(self) -> bool:
        """True when the data was written since the digest was made."""
        return bool(self.flags & FLAG_MODIFIED)

    @property
    def compression_name(self) -> str:
        """"none" or "zlib" (or the number, for a value the format does not know)."""
        return {0: "none", 1: "zlib"}.get(self.compression, str(self.compression))


class Block(NamedTuple):
    """Where a run of the disk's bytes comes from, as Image.blocks() yields it.

    ``start`` and ``length`` are bytes of the disk.  ``state`` is
    ``"absent"`` (no image of the chain holds it: zeros when the chain is
    complete, or data of a parent that was not given), ``"zero"`` (a stored
    block whose data is all zeros), ``"raw"`` or ``"compressed"``, the
    states of `dsktool map`.  ``level``
    says which image holds it: 0 the image itself, 1 its parent, and so on,
    -1 for none; ``image`` is that image's path, ``block`` the block's index
    in it, ``stored_offset`` and ``stored_length`` its stored form in that
    file.
    """

    start: int
    length: int
    state: str
    level: int
    image: Optional[str]
    block: Optional[int]
    stored_offset: int
    stored_length: int


def _path(value: PathArg) -> str:
    return os.fsdecode(os.fspath(value))


def _paths(parents: Union[PathArg, Sequence[PathArg], None]) -> Tuple[str, ...]:
    if parents is None:
        return ()
    if isinstance(parents, (str, bytes, os.PathLike)):
        return (_path(parents),)
    return tuple(_path(p) for p in parents)


def _offset(value: int, what: str = "offset") -> int:
    value = operator.index(value)
    if value < 0:
        raise ValueError(f"{what} must not be negative")
    return value


def _in_range(value: int, what: str, low: int, high: int, unit: str = "") -> int:
    value = operator.index(value)
    if not low <= value <= high:
        raise ValueError(f"{what}: {low} to {high}{unit}, not {value}")
    return value


def _header(fields: tuple) -> Header:
    values = list(fields)
    values[9] = values[9].hex()
    values[10] = values[10].hex()
    return Header(*values)


class Image:
    """An open image with its parent chain; a context manager.

    Get one from diskimage.open().  Reads and writes take byte offsets and
    any length; reads past the end of the disk come back short, writes
    past it raise ValueError.  The interpreter lock is released while data
    moves, so threads can read one Image at once.
    """

    def __init__(self, chain: "_diskimage.Chain") -> None:
        self._chain = chain
        self._paths = tuple(chain.path(i) for i in range(chain.levels))

    # -- the context manager and closing ---------------------------------

    def __enter__(self) -> "Image":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def close(self) -> None:
        """Closes every image of the chain.  Calling it again does nothing."""
        self._chain.close()

    @property
    def closed(self) -> bool:
        return self._chain.closed

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("writable" if self.writable else "read-only")
        return f"<diskimage.Image {_diskimage.shown_name(self.path)!r} {state}>"

    # -- what the image is -----------------------------------------------

    @property
    def path(self) -> str:
        """The image's path."""
        return self._paths[0]

    @property
    def chain(self) -> Tuple[str, ...]:
        """The paths of the chain: the image, then its parents, nearest first."""
        return self._paths

    @property
    def header(self) -> Header:
        """The image's header (a fresh copy: a write sets FLAG_MODIFIED)."""
        return _header(self._chain.header(0))

    @property
    def headers(self) -> Tuple[Header, ...]:
        """The header of every image of the chain, the image's first."""
        return tuple(_header(self._chain.header(i)) for i in range(len(self._paths)))

    @property
    def geometry(self) -> Geometry:
        return self.header.geometry

    @property
    def size(self) -> int:
        """The disk's bytes: cylinders x heads x sectors x 512, cut to the
        sectors the image's blocks hold."""
        return self._chain.size

    @property
    def block_size(self) -> int:
        """The image's block size in sectors."""
        return self.header.block_size

    @property
    def writable(self) -> bool:
        """True when the image was opened for writing."""
        return self._chain.writable

    # -- data --------------------------------------------------------------

    def read(self, offset: int, length: int) -> bytes:
        """Returns `length` bytes of the disk from byte `offset`.

        Fewer at the end of the disk, b"" at or beyond it.  Raises Error
        when a block cannot be read (code and the sector in the message).
        """
        return self._chain.read(_offset(offset), _offset(length, "length"))

    def readinto(self, offset: int, buffer) -> int:
        """Reads into a writable buffer (bytearray, memoryview, ...) from `offset`.

        Returns the number of bytes read: len(buffer), or fewer at the end.
        """
        return self._chain.readinto(_offset(offset), buffer)

    def write(self, offset: int, data) -> int:
        """Writes `data` (any bytes-like object) at byte `offset`; returns len(data).

        Partial sectors are read, merged and written back.  Writes go only
        to the image itself, never to a parent.  Raises ValueError when the
        data would reach beyond the end of the disk, NotWritableError (a
        ValueError, code 8) for an image opened read-only, Error when the
        library fails.
        """
        if not self._chain.closed and not self._chain.writable:
            raise NotWritableError(self.path)
        return self._chain.write(_offset(offset), data)

    def flush(self) -> None:
        """Makes every write durable: once it returns, a power loss keeps
        them.  Closing flushes too.  Nothing to do for a read-only image."""
        self._chain.flush()

    def file(self) -> "ImageFile":
        """The disk as a binary file: an io.RawIOBase, readable and seekable,
        writable when the image is.  Wrap it in io.BufferedReader for
        buffered reads.  Closing it leaves the image open."""
        from ._file import ImageFile
        return ImageFile(self)

    def blocks(self) -> Iterator[Block]:
        """Yields where each block's bytes come from, in disk order.

        With equal block sizes along the chain that is one Block per block
        of the image; where block sizes differ, a block of the image is cut
        where a parent's blocks begin, so that each Block lies in one block
        of every image down to the one holding it.  The Blocks cover the
        disk (0 to size) without gaps.  Telling zero blocks from the others
        reads every stored block once, as `dsktool map` does.
        """
        start = 0
        while True:
            batch = self._chain.pieces(start, 4096)
            if not batch:
                return
            for piece_start, length, level, block, stored_offset, stored_length, state in batch:
                if level < 0:
                    yield Block(piece_start, length, "absent", -1, None, None, 0, 0)
                else:
                    yield Block(piece_start, length, state, level, self._paths[level], block,
                                stored_offset, stored_length)
            start = batch[-1][0] + batch[-1][1]


def open(path: PathArg, parents: Union[PathArg, Sequence[PathArg]] = (),
         writable: bool = False, *, allow_incomplete: bool = False,
         write_compression: str = "level") -> Image:
    """Opens an image, with its parents for a difference image.

    `path` and any parent may be a URL (``http://``, ``https://``,
    ``s3://bucket/key``): it is read with range requests and never written
    (``writable=True`` on a URL raises Error), with the settings of
    configure_remote().  A remote base under a local difference image is
    ``open("overlay.img", parents=["https://host/base.img"], writable=True)``.

    `parents` lists the parent chain from the image's own parent to the
    farthest; each link's digest is checked (Error code 12, WRONG_PARENT,
    naming both files, when one does not match).  Only the image itself is
    opened for writing when `writable` is true (Error code 8, READ_ONLY,
    when its header does not allow it).  A missing file raises
    MissingFileError, which is a FileNotFoundError (a missing parent names
    the parent).  The chain must be complete: when the farthest image given
    is itself a difference image, MissingParentError (code 4) names it,
    as the reads of the blocks its parent holds could only fail.
    `allow_incomplete=True` opens such a chain anyway, to look at headers
    and at the blocks the images given hold; reads of the others then
    raise Error (code 4, BAD_ARGUMENT).

    `write_compression` says when the blocks a writable image's writes
    store are deflated, as `dsktool serve --write-compression` does:
    ``"level"`` (the default) deflates each block before its write
    returns; ``"fast"`` stores blocks raw (a copy instead of the
    compressor's work) and deflates them when the image is closed;
    ``"auto"`` stores them raw only while deflating them would be over
    half of the process's processor time.  Every form reads back exactly
    as written and is as durable; at rest every block is deflated.  The
    raw forms need room in the file until close.  Any other text raises
    ValueError.
    """
    form = _diskimage.parse_write_form(write_compression)
    if form is None:
        raise ValueError(f"write_compression: {_diskimage.WRITE_FORM_OPTION_TEXT}, "
                         f"not {write_compression!r}")
    image = _open_chain([_path(path), *_paths(parents)], bool(writable),
                        complete=not allow_incomplete)
    if image.writable:
        try:
            image._chain.set_write_form(form)
        except BaseException:
            image.close()
            raise
    return image


def _refuse_directory(name: str, reason: str) -> None:
    """A directory opens for reading and only its reads fail: say what it is."""
    if os.path.isdir(name):
        raise Error(6, reason, "cannot open", name)


def _open_chain(names, writable: bool, complete: bool) -> Image:
    """Opens the chain `names` (the image first); with `complete`, raises
    MissingParentError when the farthest image declares a parent."""
    for name in names:
        _refuse_directory(name, "it is a directory, not an image")
    chain = _diskimage.Chain(names, writable)
    farthest = _header(chain.header(chain.levels - 1))
    if complete and farthest.has_parent:
        chain.close()
        raise MissingParentError(names, names[-1])
    return Image(chain)


_REMOTE_DEFAULTS = _diskimage.remote_defaults()


def configure_remote(*, insecure: bool = False, ca_file: Optional[PathArg] = None,
                     timeout: int = _REMOTE_DEFAULTS["timeout"],
                     retries: int = _REMOTE_DEFAULTS["retries"],
                     readahead: int = _REMOTE_DEFAULTS["readahead"],
                     s3_endpoint: Optional[str] = None, s3_region: Optional[str] = None,
                     s3_path_style: bool = False, s3_profile: Optional[str] = None) -> None:
    """Settings for the images opened by URL from now on (those already
    open keep theirs).  TLS certificates are verified unless `insecure`;
    `ca_file` is a PEM file of authorities to trust instead of the system's.
    `timeout` is the seconds one request may take, `retries` the attempts
    after the first, `readahead` the bytes fetched ahead of a sequential
    reader (0: none).  The s3_* settings are for ``s3://`` names: an
    endpoint for an S3-compatible server, the signing region, path-style
    addressing and the ~/.aws/credentials profile.  Credentials come from
    the environment and ~/.aws/credentials, proxies and ~/.netrc as for
    curl.  A number out of its range (dsktool's: timeout 1 to 86400,
    retries 0 to 100) raises ValueError."""
    timeout = _in_range(timeout, "timeout", 1, 86400, " seconds")
    retries = _in_range(retries, "retries", 0, 100)
    readahead = _in_range(readahead, "readahead", 0, (1 << 64) - 1, " bytes")
    _diskimage.configure_remote(bool(insecure), None if ca_file is None else _path(ca_file),
                                timeout, retries, readahead, s3_endpoint,
                                s3_region, bool(s3_path_style), s3_profile)
