"""Failures raise diskimage.Error (an OSError) with the library's code, its
name and the file; a missing file is also a FileNotFoundError; a failed
pack leaves nothing behind."""

import errno
import io
import os
import pickle

import pytest

import diskimage
from conftest import GEOMETRY, run, write_file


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
        for write in (im.write, lambda offset, data: im.file().write(data)):
            with pytest.raises(diskimage.NotWritableError) as caught:
                write(0, b"x")
            e = caught.value
            assert isinstance(e, ValueError) and isinstance(e, io.UnsupportedOperation)
            assert (e.code, e.code_name, e.filename) == (8, "READ_ONLY", image)
            assert str(e) == (f"cannot write {image}: the image was opened read-only "
                              "(open it with writable=True) (code 8)")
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
        diskimage.pack(source, out, geometry=GEOMETRY, progress=progress, force=True)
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


def test_calls_that_write_refuse_what_dsktool_refuses(tmp_path, packed, dsktool):
    """Each mistake: the exception, its exact message, nothing written; and
    for pack the same words from `dsktool pack` (which says --force where
    Python says force=True), with its status."""
    image, data = packed
    raw = write_file(tmp_path / "disk.raw", data)
    notes = write_file(tmp_path / "notes.txt", b"my notes\n")
    child, _ = difference_image(tmp_path, packed)
    held = str(tmp_path / "held.img")
    diskimage.pack(raw, held, geometry=GEOMETRY, writable=True)
    out = str(tmp_path / "out.img")
    adir = str(tmp_path / "adir")
    os.mkdir(adir)
    comm = open("/proc/self/comm").read().strip()
    g = dict(geometry=GEOMETRY)
    # (name, call, keyword arguments, exception, message, dsktool's arguments
    # after "pack" or None, its status)
    cases = [
        ("the arguments swapped", (image, raw), g, diskimage.RefusedError,
         f"input file {image} is already a disk image (did you swap the arguments?)",
         [image, raw], 1),
        ("a target that is not an image", (raw, notes), g, diskimage.RefusedError,
         f"refusing to replace {notes}: it exists and is not a disk image (give force=True to replace it)",
         [raw, notes], 1),
        ("a target that is the source", (raw, raw), g, diskimage.RefusedError,
         f"refusing to write {raw}: it is the input {raw} (creating it would destroy the data before it "
         "is read)", [raw, raw], 1),
        ("a target that is the parent", (raw, image), dict(g, parent=image), diskimage.RefusedError,
         f"refusing to write {image}: it is the input {image} (creating it would destroy the data before "
         "it is read)", [raw, image, "--parent", image], 1),
        ("a target that is a device", (raw, "/dev/null"), dict(g, force=True), diskimage.RefusedError,
         "refusing to replace /dev/null: it is not a regular file (pack writes a new image file)", None, 1),
        ("a target in use", (raw, held), g, diskimage.InUseError,
         f"cannot create {held}: the file is in use by process {os.getpid()} ({comm}) (code 6)", None, 1),
        ("a source that is a directory", (adir, out), g, diskimage.Error,
         f"cannot open {adir}: it is a directory, not a raw disk dump (code 6)", None, 4),
        ("a zero in the geometry", (raw, out), dict(geometry=(0, 16, 63)), diskimage.RefusedError,
         f"cannot create {out}: a zero in the geometry (code 4)", [raw, out, "--geometry", "0,16,63"], 1),
        ("a negative geometry", (raw, out), dict(geometry=(-1, 16, 63)), ValueError,
         "geometry: give (cylinders, heads, sectors per track), whole numbers (such as (20, 16, 63)), "
         "not (-1, 16, 63)", None, 2),
        ("a negative block size", (raw, out), dict(g, block_size=-3), ValueError,
         "block_size: 1 to 2047 sectors, not -3", None, 2),
        ("too many threads", (raw, out), dict(g, threads=100000), ValueError,
         "threads: 0 for one per core, at most 256, not 100000", None, 2),
        ("a difference image as the parent without its own", (raw, out), dict(g, parent=child),
         diskimage.MissingParentError,
         f"cannot open {child}: {child} is a difference image: give its parent after it in parent (code 4)",
         None, 4),
    ]
    before = {n: open(tmp_path / n, "rb").read() for n in os.listdir(tmp_path)
              if os.path.isfile(tmp_path / n)}
    with diskimage.open(held, writable=True):
        for name, args, kwargs, exception, message, tool_args, status in cases:
            with pytest.raises(exception) as caught:
                diskimage.pack(*args, **kwargs)
            assert str(caught.value) == message, name
            if tool_args is not None:
                result = run([dsktool, "pack", "-q", *tool_args], check=False)
                assert result.stderr.splitlines()[-1] == "dsktool: " + message.replace("force=True", "--force")
                assert result.returncode == status, name
        # dsktool names the process that holds the image the same way.
        result = run([dsktool, "pack", "-q", raw, held, "--geometry", "40,4,17"], check=False)
        assert result.stderr.splitlines()[-1] == (f"dsktool: cannot create {held}: the file is in use by "
                                                  f"process {os.getpid()} ({comm})")
    after = {n: open(tmp_path / n, "rb").read() for n in before}
    assert after == before and sorted(os.listdir(tmp_path)) == sorted([*before, "adir"])
    # Forced, or an image as the target: replaced.
    diskimage.pack(raw, notes, force=True, **g)
    diskimage.pack(raw, held, **g)
    with diskimage.open(notes) as a, diskimage.open(held) as b:
        assert a.read(0, a.size) == b.read(0, b.size) == data


def test_other_calls_give_dsktools_words(tmp_path):
    adir = str(tmp_path / "adir")
    os.mkdir(adir)
    e = error_of(diskimage.open, adir)
    assert str(e) == f"cannot open {adir}: it is a directory, not an image (code 6)"
    for kwargs, message in [(dict(timeout=-1), "timeout: 1 to 86400 seconds, not -1"),
                            (dict(timeout=0), "timeout: 1 to 86400 seconds, not 0"),
                            (dict(retries=101), "retries: 0 to 100, not 101"),
                            (dict(readahead=-1), f"readahead: 0 to {(1 << 64) - 1} bytes, not -1")]:
        with pytest.raises(ValueError) as caught:
            diskimage.configure_remote(**kwargs)
        assert str(caught.value) == message
