"""Compact hard-disk images from Python: open, read, write, pack and verify.

An image file holds the 512-byte sectors of one hard disk, cut into blocks
that are stored raw or deflated; a difference image holds only the blocks
that differ from its parent image, which it names by the parent's MD5.

Opening and reading::

    import io
    import diskimage

    with diskimage.open("disk.img") as image:
        print(image.geometry, image.size, image.header.md5)
        boot = image.read(0, 512)              # any offset, any length
        with io.BufferedReader(image.file()) as disk:
            disk.seek(1 << 20)
            data = disk.read(4096)

    # A difference image with its parents, nearest first:
    with diskimage.open("child.img", parents=["base.img"], writable=True) as image:
        image.write(1000, b"changed")          # partial sectors are merged

Packing and verifying::

    diskimage.pack("disk.raw", "disk.img", geometry=(711, 16, 63),
                   progress=lambda done, total: print(done, "/", total))
    result = diskimage.verify("disk.img")
    print(result.verdict)                      # "intact"

An image may be a URL (read only), also as the base under a local
difference image::

    diskimage.configure_remote(ca_file="ca.pem")   # optional: TLS, timeouts
    with diskimage.open("https://images.example.com/base.img") as image:
        data = image.read(0, 1 << 20)

Functions: open(), configure_remote(), pack(), verify(), derive_geometry().
Classes: Image (with Image.file(), an io.RawIOBase, and Image.blocks()),
Header, Geometry, Block, VerifyResult, ImageCheck.
Errors: Error (an OSError with .code, .code_name, .filename); a missing
file raises MissingFileError, which is also a FileNotFoundError; a file in
use (its image lock held by a writer, or by readers when writing) raises
InUseError; a chain whose farthest image is a difference image raises
MissingParentError at open.  pack() refuses what dsktool pack refuses (an
input that is an image, a target that is an input or holds other data)
with RefusedError, also a ValueError; a write to an image opened read-only
raises NotWritableError, also a ValueError.

Reads, writes, packing and verifying release the interpreter lock, so
threads can read one Image at once.
"""

from ._errors import (CODE_NAMES, AccessDeniedError, Error, InUseError, MissingFileError,
                      MissingParentError, NotWritableError, RefusedError)
from ._image import (FLAG_HAS_PARENT, FLAG_JOURNAL, FLAG_MODIFIED, FLAG_WRITABLE, SECTOR_SIZE, Block,
                     Geometry, Header, Image, configure_remote, open)
from ._file import ImageFile
from ._pack import derive_geometry, pack
from ._verify import ImageCheck, VerifyResult, verify

__all__ = [
    "open", "configure_remote", "pack", "verify", "derive_geometry",
    "Image", "ImageFile", "Header", "Geometry", "Block",
    "VerifyResult", "ImageCheck",
    "Error", "MissingFileError", "MissingParentError", "AccessDeniedError", "InUseError",
    "RefusedError", "NotWritableError",
    "CODE_NAMES",
    "SECTOR_SIZE", "FLAG_HAS_PARENT", "FLAG_WRITABLE", "FLAG_MODIFIED", "FLAG_JOURNAL",
]

__version__ = "1.1.0"

for _name in __all__:
    _value = globals()[_name]
    if isinstance(_value, type):
        _value.__module__ = __name__
del _name, _value
