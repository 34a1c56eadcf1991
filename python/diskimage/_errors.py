"""The exceptions of the diskimage package."""

from __future__ import annotations

import errno as _errno
import io
import os
from typing import Optional

from . import _diskimage

#: The library's result codes by number, as named in diskimage/diskimage.h
#: (without the DISKIMAGE_ERR_ prefix).
CODE_NAMES = {
    0: "NONE",
    1: "NO_FILE_INTERFACE",
    2: "NO_MEMORY",
    3: "BAD_FILE",
    4: "BAD_ARGUMENT",
    5: "NOT_AN_IMAGE",
    6: "CANNOT_OPEN",
    8: "READ_ONLY",
    9: "READ_FAILED",
    10: "WRITE_FAILED",
    11: "CODEC_SETUP",
    12: "WRONG_PARENT",
    13: "SECTOR_BEYOND_END",
    14: "INFLATE_FAILED",
    15: "DEFLATE_FAILED",
    16: "CANNOT_CREATE",
}


class Error(OSError):
    """A library call failed.

    Attributes, besides OSError's ``errno``, ``strerror``, ``filename`` and
    ``filename2``:

    ``code``
        the library's result code (an int, see ``CODE_NAMES``);
    ``code_name``
        its name, such as ``"INFLATE_FAILED"``;
    ``reason``
        the code in words;
    ``action``
        what failed, such as ``"cannot open"`` or ``"cannot read sector 8 of"``.

    ``errno`` is the system's error number when the failure was the system
    refusing to open a file, otherwise None.  ``str(error)`` reads as the
    tools' messages do: ``"cannot open a.img: the file cannot be opened:
    No such file or directory (code 6)"``.
    """

    def __init__(self, code: int, reason: str, action: str = "failed",
                 filename: Optional[str] = None, filename2: Optional[str] = None,
                 os_errno: Optional[int] = None) -> None:
        # Names and reasons may hold URLs: shown, like every message of the
        # tools, without user information, query and fragment.
        reason = _diskimage.shown_name(reason)
        filename = None if filename is None else _diskimage.shown_name(str(filename))
        filename2 = None if filename2 is None else _diskimage.shown_name(str(filename2))
        strerror = reason
        if os_errno is not None and os_errno != _errno.EBUSY:
            strerror = f"{reason}: {os.strerror(os_errno)}"
        super().__init__(os_errno, strerror, filename, None, filename2)
        self.code = code
        self.reason = reason
        self.code_name = CODE_NAMES.get(code, "UNKNOWN")
        self.action = action

    def __str__(self) -> str:
        where = f" {self.filename}" if self.filename is not None else ""
        if self.filename2 is not None:
            where += f" (with {self.filename2})"
        return f"{self.action}{where}: {self.strerror} (code {self.code})"

    def __reduce__(self):
        return (type(self), (self.code, self.reason, self.action, self.filename,
                             self.filename2, self.errno))


class MissingFileError(Error, FileNotFoundError):
    """A file to open does not exist (an Error and a FileNotFoundError)."""


class AccessDeniedError(Error, PermissionError):
    """The system refused access to a file (an Error and a PermissionError)."""


class InUseError(Error):
    """The file is in use: another open, in this process or another, holds
    its image lock (a writer excludes everyone, readers exclude writers),
    as the tools' locks do.  errno is EBUSY."""


class RefusedError(Error, ValueError):
    """A call that writes a file refused to start, as dsktool refuses: its
    input is an image (the arguments swapped), its target is one of its
    inputs, or an existing target is not an image (give ``force=True``),
    or the settings make no image.  Nothing was written.  Also a
    ValueError; ``code`` is 4 (BAD_ARGUMENT), and ``str(error)`` is
    dsktool's message."""

    def __init__(self, message: str, filename: Optional[str] = None,
                 filename2: Optional[str] = None) -> None:
        super().__init__(4, message, "refused", filename, filename2, None)

    def __str__(self) -> str:
        return self.strerror

    def __reduce__(self):
        return (type(self), (self.strerror, self.filename, self.filename2))


class NotWritableError(Error, io.UnsupportedOperation):
    """A write to an Image (or its file) opened read-only.  Also an
    io.UnsupportedOperation and so a ValueError; ``code`` is 8
    (READ_ONLY)."""

    def __init__(self, filename: str) -> None:
        super().__init__(8, "the image was opened read-only (open it with writable=True)",
                         "cannot write", filename, None, None)

    def __reduce__(self):
        return (type(self), (self.filename,))


class MissingParentError(Error):
    """The farthest image of the chain given is a difference image: its
    parent (and that parent's parents) must follow it in ``parents``.
    ``filename`` is the image opened, ``filename2`` the one whose parent is
    missing; ``code`` is 4 (BAD_ARGUMENT)."""

    def __init__(self, names, without_parent: str, where: str = "in parents") -> None:
        image = names[0] if isinstance(names, (list, tuple)) else names
        super().__init__(4, f"{_diskimage.shown_name(without_parent)} is a difference image: give its "
                         f"parent {where}",
                         "cannot open", image, None, None)
        self.without_parent = without_parent
        self.where = where

    def __reduce__(self):
        return (type(self), (self.filename, self.without_parent, self.where))


_BY_ERRNO = {
    _errno.ENOENT: MissingFileError,
    _errno.EACCES: AccessDeniedError,
    _errno.EPERM: AccessDeniedError,
    _errno.EBUSY: InUseError,
}


def in_use_reason(filename: str) -> str:
    """"the file is in use by process N (command)", as dsktool says it."""
    from . import _diskimage
    holders = _diskimage.lock_holders(filename)
    if not holders:
        return "the file is in use by another process"
    text = "the file is in use by process " if len(holders) == 1 else "the file is in use by processes "
    return text + ", ".join(f"{pid} ({command})" if command else str(pid) for pid, command in holders)


def _from_library(code: int, reason: str, action: str, filename: Optional[str],
                  filename2: Optional[str], os_errno: Optional[int]) -> Error:
    """Builds the exception for a failed library call (used by _diskimage)."""
    cls = _BY_ERRNO.get(os_errno, Error) if os_errno is not None else Error
    if cls is InUseError:
        reason = in_use_reason(filename) if filename else "the file is in use by another process"
    return cls(code, reason, action, filename, filename2, os_errno)
