"""The disk of an Image as a binary file object."""

from __future__ import annotations

import errno
import io
import operator

from . import _diskimage
from ._errors import NotWritableError
from ._image import Image


class ImageFile(io.RawIOBase):
    """The disk as an io.RawIOBase: readable, seekable, writable when the
    image is.  Get one from Image.file().

    The position starts at 0; reads at or past the end of the disk return
    b"", a write that would pass the end writes what fits (and raises
    OSError ENOSPC when nothing fits).  Closing the file leaves the image
    open; closing the image makes the file's transfers fail with ValueError.
    """

    def __init__(self, image: Image) -> None:
        super().__init__()
        self._image = image
        self._chain = image._chain
        self._size = image.size
        self._position = 0
        self.name = image.path

    def __repr__(self) -> str:
        return f"<diskimage.ImageFile {_diskimage.shown_name(self.name)!r} position={self._position}>"

    # -- capabilities ------------------------------------------------------

    def readable(self) -> bool:
        self._checkClosed()
        return True

    def seekable(self) -> bool:
        self._checkClosed()
        return True

    def writable(self) -> bool:
        self._checkClosed()
        return self._image.writable

    @property
    def image(self) -> Image:
        """The Image whose disk this is."""
        return self._image

    # -- position ----------------------------------------------------------

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._checkClosed()
        offset = operator.index(offset)
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._position + offset
        elif whence == io.SEEK_END:
            target = self._size + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if target < 0:
            raise OSError(errno.EINVAL, "negative seek position", self.name)
        self._position = target
        return target

    def tell(self) -> int:
        self._checkClosed()
        return self._position

    # -- data --------------------------------------------------------------

    def readinto(self, buffer) -> int:
        self._checkClosed()
        n = self._chain.readinto(self._position, buffer)
        self._position += n
        return n

    def read(self, size: int = -1) -> bytes:
        self._checkClosed()
        size = -1 if size is None else operator.index(size)
        if size < 0:
            size = max(0, self._size - self._position)
        data = self._chain.read(self._position, size)
        self._position += len(data)
        return data

    def readall(self) -> bytes:
        return self.read(-1)

    def write(self, data) -> int:
        self._checkClosed()
        if not self._image.writable:
            raise NotWritableError(self._image.path)
        view = memoryview(data).cast("B")
        room = max(0, self._size - self._position)
        if len(view) > room:
            if room == 0:
                raise OSError(errno.ENOSPC, "the write starts at or past the end of the disk",
                              self.name)
            view = view[:room]
        n = self._chain.write(self._position, view)
        self._position += n
        return n

    def flush(self) -> None:
        """Makes the writes durable (the image's flush), as os.fsync would."""
        if not self.closed and not self._image.closed and self._image.writable:
            self._chain.flush()
        super().flush()

    def truncate(self, size=None) -> int:
        raise io.UnsupportedOperation("a disk has a fixed size")
