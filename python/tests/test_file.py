"""Image.file(): the disk as an io.RawIOBase, on its own and wrapped in the
io module's buffered classes."""

import io

import pytest

import diskimage
from conftest import GEOMETRY

SIZE = GEOMETRY.size


def test_capabilities(packed, writable_image):
    with diskimage.open(packed[0]) as im:
        f = im.file()
        assert isinstance(f, io.RawIOBase)
        assert f.readable() and f.seekable() and not f.writable()
        assert f.name == im.path and f.image is im
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
        with pytest.raises(io.UnsupportedOperation):
            f.truncate(0)
        with pytest.raises(io.UnsupportedOperation):
            f.fileno()
    with diskimage.open(writable_image[0], writable=True) as im:
        assert im.file().writable()


def test_seek_tell_and_reads(packed):
    image, data = packed
    with diskimage.open(image) as im:
        f = im.file()
        assert f.tell() == 0
        assert f.read(1000) == data[:1000] and f.tell() == 1000
        assert f.seek(100, io.SEEK_CUR) == 1100 and f.read(5) == data[1100:1105]
        assert f.seek(-10, io.SEEK_END) == SIZE - 10
        assert f.read(100) == data[-10:] and f.tell() == SIZE
        assert f.read(100) == b"" and f.tell() == SIZE   # at the end
        assert f.seek(SIZE + 5000) == SIZE + 5000       # past the end is allowed
        assert f.read(10) == b"" and f.tell() == SIZE + 5000
        assert f.readinto(bytearray(10)) == 0
        with pytest.raises(OSError):
            f.seek(-1)
        with pytest.raises(ValueError):
            f.seek(0, 3)
        f.seek(4000)
        buffer = bytearray(300)
        assert f.readinto(buffer) == 300 and bytes(buffer) == data[4000:4300]
        assert f.tell() == 4300
        f.seek(SIZE - 7)
        assert f.readinto(buffer) == 7 and bytes(buffer[:7]) == data[-7:]
        f.seek(0)
        assert f.read() == data and f.read() == b""
        f.seek(SIZE - 100)
        assert f.readall() == data[-100:]


def test_buffered_reader_and_text_lines(packed):
    image, data = packed
    with diskimage.open(image) as im:
        with io.BufferedReader(im.file(), buffer_size=5000) as f:
            f.seek(12345)
            assert f.read(20000) == data[12345:32345]
            assert f.peek(1)[:1] == data[32345:32346]
            f.seek(0)
            chunks = iter(lambda: f.read(65536), b"")
            assert b"".join(chunks) == data
        # Closing the file object leaves the image open.
        assert not im.closed
        assert im.read(0, 4) == data[:4]


def test_writes_through_the_file_object(writable_image):
    image, data = writable_image
    model = bytearray(data)
    with diskimage.open(image, writable=True) as im:
        f = im.file()
        f.seek(700)
        assert f.write(b"hello") == 5 and f.tell() == 705
        model[700:705] = b"hello"
        with io.BufferedRandom(im.file()) as b:
            b.seek(5000)
            b.write(b"z" * 9000)
            model[5000:14000] = b"z" * 9000
        # A write across the end writes what fits; at the end nothing fits.
        f.seek(SIZE - 3)
        assert f.write(b"abcdef") == 3
        model[SIZE - 3:] = b"abc"
        with pytest.raises(OSError) as caught:
            f.write(b"more")
        assert caught.value.errno == __import__("errno").ENOSPC
    with diskimage.open(image) as im:
        assert im.file().read() == model


def test_closed_image_and_closed_file(packed):
    image, _ = packed
    im = diskimage.open(image)
    f = im.file()
    f.close()
    with pytest.raises(ValueError):
        f.read(1)
    g = im.file()
    im.close()
    im.close()  # twice is harmless
    assert im.closed
    with pytest.raises(ValueError):
        g.read(1)
    with pytest.raises(ValueError):
        im.read(0, 1)
    with pytest.raises(ValueError):
        im.header
