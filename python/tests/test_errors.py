"""Failures raise diskimage.Error (an OSError) with the library's code, its
name and the file; a missing file is also a FileNotFoundError; a failed
pack leaves nothing behind."""

import errno
import os
import pickle

import pytest

import diskimage
from conftest import GEOMETRY, write_file


def error_of(call, *args, **kwargs):
    with pytest.raises(diskimage.Error) as caught:
        call(*args, **kwargs)
    return caught.value


def difference_image(tmp_path, packed):
    """A difference image over `packed` that changes its first 8 KiB."""
    base, data = packed
    changed = bytearray(data)
    changed[:8192] = b"\x5a" * 8192
    raw = write_file(tmp_path / "changed.raw", bytes(changed))
    child = str(tmp_path / "child.img")
    diskimage.pack(raw, child, geometry=GEOMETRY, parent=base, threads=1)
    return child, bytes(changed)


def test_open_failures_carry_code_name_and_file(tmp_path, packed):
    image, data = packed
    raw = write_file(tmp_path / "plain.raw", data[:4096])
    short = write_file(tmp_path / "short.img", open(image, "rb").read(40))
    no_cookie = bytearray(open(image, "rb").read())
    cookie = 76 + 8 * 340
    no_cookie[cookie:cookie + 8] = b"NotACook"
    no_cookie = write_file(tmp_path / "nocookie.img", bytes(no_cookie))
    cases = [  # (path, writable, code, code name)
        (str(tmp_path / "missing.img"), False, 6, "CANNOT_OPEN"),
        (raw, False, 5, "NOT_AN_IMAGE"),
        (short, False, 9, "READ_FAILED"),
        (no_cookie, False, 3, "BAD_FILE"),
        (image, True, 8, "READ_ONLY"),
    ]
    for path, writable, code, name in cases:
        e = error_of(diskimage.open, path, writable=writable)
        assert isinstance(e, OSError)
        assert (e.code, e.code_name, e.filename) == (code, name, path), path
        assert str(e).startswith(f"cannot open {path}: ") and str(e).endswith(f"(code {code})")


def test_a_missing_file_is_file_not_found(tmp_path, packed):
    missing = str(tmp_path / "missing.img")
    with pytest.raises(FileNotFoundError) as caught:
        diskimage.open(missing)
    e = caught.value
    assert isinstance(e, diskimage.Error) and isinstance(e, diskimage.MissingFileError)
    assert (e.errno, e.code, e.filename) == (errno.ENOENT, 6, missing)
    # A missing parent is named as the file that is missing.
    child, _ = difference_image(tmp_path, packed)
    with pytest.raises(FileNotFoundError) as caught:
        diskimage.open(child, parents=[missing])
    assert caught.value.filename == missing


def test_wrong_parent_names_both_files(tmp_path, packed):
    child, _ = difference_image(tmp_path, packed)
    other = str(tmp_path / "other.img")
    raw = write_file(tmp_path / "other.raw", bytes(GEOMETRY.size))
    diskimage.pack(raw, other, geometry=GEOMETRY, threads=1)
    e = error_of(diskimage.open, child, parents=[other])
    assert (e.code, e.code_name, e.filename, e.filename2) == (12, "WRONG_PARENT", child, other)


def test_transfer_failures(tmp_path, packed):
    image, data = packed
    with diskimage.open(image) as im:
        e = error_of(im.write, 0, b"x")
        assert (e.code, e.code_name, e.filename) == (10, "WRITE_FAILED", image)
        victim = next(b for b in im.blocks() if b.state == "compressed" and b.start > 0)
    # A stored block overwritten with bytes that do not inflate.
    damaged = bytearray(open(image, "rb").read())
    damaged[victim.stored_offset:victim.stored_offset + victim.stored_length] = \
        b"\xff" * victim.stored_length
    damaged_path = write_file(tmp_path / "damaged.img", bytes(damaged))
    with diskimage.open(damaged_path) as im:
        e = error_of(im.read, victim.start + 100, 10)
        assert (e.code, e.code_name) == (14, "INFLATE_FAILED")
        assert e.action == f"cannot read sector {victim.start // 512} of"
        assert e.filename == damaged_path
        # The other blocks still read.
        assert im.read(0, victim.start) == data[:victim.start]
        end = victim.start + victim.length
        assert im.read(end, 4096) == data[end:end + 4096]


def test_an_incomplete_chain_fails_at_open_naming_the_image_without_its_parent(tmp_path, packed):
    child, changed = difference_image(tmp_path, packed)
    grandchild = str(tmp_path / "grandchild.img")
    diskimage.pack(write_file(tmp_path / "g.raw", bytes(len(packed[1]))), grandchild,
                   geometry=GEOMETRY, parent=[child, packed[0]])
    for names in ([child], [grandchild, child]):
        with pytest.raises(diskimage.MissingParentError) as caught:
            diskimage.open(names[0], parents=names[1:])
        e = caught.value
        assert (e.code, e.code_name, e.filename, e.without_parent) == (4, "BAD_ARGUMENT", names[0], names[-1])
        assert str(e) == f"cannot open {names[0]}: {names[-1]} is a difference image: give its parent in parents (code 4)"
        back = pickle.loads(pickle.dumps(e))
        assert (type(back), str(back)) == (type(e), str(e))
    # Asked for, the incomplete chain opens: the child's own blocks read,
    # those left to the parent do not.
    with diskimage.open(child, allow_incomplete=True) as im:
        assert im.read(0, 8192) == changed[:8192]
        e = error_of(im.read, 8192, 512)
        assert (e.code, e.code_name) == (4, "BAD_ARGUMENT")
    # The whole chain opens.
    with diskimage.open(grandchild, parents=[child, packed[0]]) as im:
        assert im.chain == (grandchild, child, packed[0])


def test_errors_pickle_and_keep_their_class(tmp_path):
    e = error_of(diskimage.open, str(tmp_path / "gone.img"))
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is type(e)
    assert (back.code, back.errno, back.filename, str(back)) == (e.code, e.errno, e.filename, str(e))


def leftovers(directory, keep):
    return sorted(set(os.listdir(directory)) - set(keep))


def test_failed_packs_leave_nothing(tmp_path, raw_disk):
    source, _ = raw_disk
    before = os.listdir(tmp_path)
    out = str(tmp_path / "out.img")
    with pytest.raises(FileNotFoundError) as caught:
        diskimage.pack(str(tmp_path / "none.raw"), out, geometry=GEOMETRY)
    assert caught.value.filename == str(tmp_path / "none.raw")
    assert caught.value.code == 6
    for block_size in (0, 2048):
        e = error_of(diskimage.pack, source, out, geometry=GEOMETRY, block_size=block_size)
        assert (e.code, e.code_name) == (4, "BAD_ARGUMENT")
    with pytest.raises(FileNotFoundError):
        diskimage.pack(source, out, geometry=GEOMETRY, parent=str(tmp_path / "nobase.img"))
    with pytest.raises(ValueError):
        diskimage.pack(source, out, geometry=GEOMETRY, compression="lz4")
    with pytest.raises(ValueError):
        diskimage.pack(source, source, geometry=GEOMETRY)
    assert leftovers(tmp_path, before) == []


def test_progress_that_raises_stops_the_pack_and_keeps_the_old_image(tmp_path, raw_disk):
    source, _ = raw_disk
    out = str(tmp_path / "out.img")
    write_file(out, b"an older file")
    before = os.listdir(tmp_path)

    def progress(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        diskimage.pack(source, out, geometry=GEOMETRY, progress=progress)
    assert open(out, "rb").read() == b"an older file"
    assert leftovers(tmp_path, before) == []


def test_an_image_in_use_is_refused(packed, writable_image):
    """The image locks the tools take: a writer excludes every other open,
    readers exclude writers, also inside one process."""
    image, _ = writable_image
    with diskimage.open(image):
        with pytest.raises(diskimage.InUseError) as caught:
            diskimage.open(image, writable=True)
        e = caught.value
        assert (e.code, e.errno, e.filename) == (6, errno.EBUSY, image)
        assert "in use" in str(e)
        with diskimage.open(image) as second_reader:   # readers share
            assert second_reader.size == GEOMETRY.size
    with diskimage.open(image, writable=True):
        with pytest.raises(diskimage.InUseError):
            diskimage.open(image)
    with diskimage.open(image, writable=True):
        pass  # every lock is gone with its Image
