"""Threads reading one Image at once: every byte right, whatever the
interleaving; closing while others read is safe."""

import random
import threading

import diskimage
from conftest import GEOMETRY, disk_bytes, write_file

THREADS = 8


def run_threads(target, count=THREADS):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_threads_read_one_image(tmp_path):
    # A larger disk than the other tests', so that reads overlap in time.
    geometry = diskimage.Geometry(160, 4, 17)
    data = disk_bytes(geometry.size, seed=3)
    raw = write_file(tmp_path / "disk.raw", data)
    image = str(tmp_path / "disk.img")
    diskimage.pack(raw, image, geometry=geometry)
    with diskimage.open(image) as im:
        def reader(i):
            rng = random.Random(i)
            f = im.file()
            for _ in range(300):
                offset = rng.randrange(geometry.size)
                length = rng.choice((1, 511, 4096, 65536, 300000))
                if rng.random() < 0.5:
                    assert im.read(offset, length) == data[offset:offset + length]
                else:
                    f.seek(offset)
                    buffer = bytearray(length)
                    n = f.readinto(buffer)
                    assert bytes(buffer[:n]) == data[offset:offset + length]

        run_threads(reader)


def test_threads_write_disjoint_regions_of_one_image(writable_image):
    image, data = writable_image
    model = bytearray(data)
    stripe = GEOMETRY.size // THREADS
    payloads = [bytes([i + 1]) * 1000 for i in range(THREADS)]
    with diskimage.open(image, writable=True) as im:
        def writer(i):
            # Unaligned writes, two of each thread's sharing a sector with
            # the neighbouring stripes' writes.
            start = i * stripe
            for k in range(0, stripe - 1000, 7777):
                im.write(start + k + 3, payloads[i])
                assert im.read(start + k + 3, 1000) == payloads[i]

        run_threads(writer)
        for i in range(THREADS):
            start = i * stripe
            for k in range(0, stripe - 1000, 7777):
                model[start + k + 3:start + k + 1003] = payloads[i]
        assert im.read(0, GEOMETRY.size) == model


def test_closing_while_threads_read(packed):
    image, data = packed
    im = diskimage.open(image)
    started = threading.Barrier(THREADS + 1)
    errors = []

    def reader(i):
        started.wait()
        rng = random.Random(i)
        while True:
            offset = rng.randrange(len(data))
            try:
                got = im.read(offset, 8192)
            except ValueError:  # closed
                return
            except BaseException as e:
                errors.append(e)
                return
            if got != data[offset:offset + 8192]:
                errors.append(AssertionError(f"wrong bytes at {offset}"))
                return

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    started.wait()
    im.close()
    for t in threads:
        t.join()
    assert im.closed
    assert errors == []
