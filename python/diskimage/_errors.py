"""The exceptions of the diskimage package."""

from __future__ import annotations

import errno as _errno
import os
from typing import Optional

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


class MissingParentError(Error):
    """The farthest image of the chain given is a difference image: its
    parent (and that parent's parents) must follow it in ``parents``.
    ``filename`` is the image opened, ``filename2`` the one whose parent is
    missing; ``code`` is 4 (BAD_ARGUMENT)."""

    def __init__(self, names, without_parent: str) -> None:
        image = names[0] if isinstance(names, (list, tuple)) else names
        super().__init__(4, f"{without_parent} is a difference image: give its parent in parents",
                         "cannot open", image, None, None)
        self.without_parent = without_parent

    def __reduce__(self):
        return (type(self), (self.filename, self.without_parent))


_BY_ERRNO = {
    _errno.ENOENT: MissingFileError,
    _errno.EACCES: AccessDeniedError,
    _errno.EPERM: AccessDeniedError,
    _errno.EBUSY: InUseError,
}


def _from_library(code: int, reason: str, action: str, filename: Optional[str],
                  filename2: Optional[str], os_errno: Optional[int]) -> Error:
    """Builds the exception for a failed library call (used by _diskimage)."""
    cls = _BY_ERRNO.get(os_errno, Error) if os_errno is not None else Error
    if cls is InUseError:
        reason = "the file is in use (another open holds its image lock)"
    return cls(code, reason, action, filename, filename2, os_errno)
