"""A power loss under `dsktool serve` loses nothing a client flushed.

The server runs with a preloaded logger that records every write, truncate
and sync of the image file, in order (the stop packs the image and cuts
its file).  A client writes (whole and partial sectors,
across blocks, the same block again and again, some with FUA) and flushes at
random points, noting where the log stood when each flush was answered.
Crash states are then built from the log as a disk may leave them: every
write and truncate up to the last completed sync, plus any subset of the
later ones, writes whole or page by page (each 4 KiB page holding some
prefix of its own history).  In every state the image must open, every sector must read as it
was at the last answered flush or as some later write made it, a writer's
open must recover it, and `dsktool check` must find nothing damaged before
and after.
Once the server has stopped, an independent reader that knows nothing of
the journal reads the image as the client left it.
Under a sanitizer the crash points are a sample (the first and the last
event, and SANITIZED_POINTS more) instead of every sync, the event after
it and 30 at random: each state takes five instrumented processes, and
each state runs the same checks.
"""

import os
import random
import struct
import unittest

import imagefile
import test_serve as h
from harness import DSKTOOL, SANITIZED, TempDirTest, program, require, run

SECTOR = 512
PAGE = 4096
SANITIZED_POINTS = 16


def setUpModule():
    require(("dsktool", DSKTOOL), "write_requests")
    if not os.path.exists(logger()):
        raise unittest.SkipTest("the write logger was not built")


def logger():
    return os.path.join(os.path.dirname(program("write_requests")), "libwrite_log.so")


def parse_log(path):
    """(offset, bytes) for writes, the length for truncates and None for
    syncs, in order."""
    with open(path, "rb") as f:
        raw = f.read()
    events, at = [], 0
    while at < len(raw):
        kind = raw[at:at + 1]
        at += 1
        if kind == b"S":
            events.append(None)
            continue
        if kind == b"T":
            events.append(struct.unpack("<Q", raw[at:at + 8])[0])
            at += 8
            continue
        offset, count = struct.unpack("<QI", raw[at:at + 12])
        at += 12
        events.append((offset, raw[at:at + count]))
        at += count
    return events


def events_in(path, size):
    """How many events the first `size` bytes of the log hold."""
    with open(path, "rb") as f:
        raw = f.read(size)
    n, at = 0, 0
    while at < len(raw):
        if raw[at:at + 1] == b"S":
            at += 1
        elif raw[at:at + 1] == b"T":
            at += 9
        else:
            at += 13 + struct.unpack("<I", raw[at + 9:at + 13])[0]
        n += 1
    return n


def apply(image, offset, data):
    if len(image) < offset + len(data):
        image.extend(bytes(offset + len(data) - len(image)))
    image[offset:offset + len(data)] = data


def land(image, event):
    """Applies a write, or a truncate (the file's new length)."""
    if isinstance(event, int):
        del image[event:]
        image.extend(bytes(event - len(image)))
    else:
        apply(image, *event)


def crash_state(start, events, at, pages, rnd):
    """The file after a power loss right after event `at`: what the last
    sync made durable, then of the later writes and truncates a random
    subset, in order; with `pages` each 4 KiB page takes a random prefix of
    its own history of writes, and each truncate lands or not."""
    durable = max([i for i in range(at) if events[i] is None], default=0)
    image = bytearray(start)
    for e in events[:durable]:
        if e is not None:
            land(image, e)
    pending = [i for i in range(durable, at) if events[i] is not None]
    if not pages:
        for i in pending:
            if rnd.random() < 0.5:
                land(image, events[i])
        return bytes(image)
    history = {}
    for i in pending:
        if isinstance(events[i], int):
            continue
        offset, data = events[i]
        for page in range(offset // PAGE, (offset + len(data) - 1) // PAGE + 1):
            history.setdefault(page, []).append(i)
    landed = {page: rnd.randint(0, len(writes)) for page, writes in history.items()}
    seen = {}
    for i in pending:
        if isinstance(events[i], int):
            if rnd.random() < 0.5:
                land(image, events[i])
            continue
        offset, data = events[i]
        for page in range(offset // PAGE, (offset + len(data) - 1) // PAGE + 1):
            seen[page] = seen.get(page, 0) + 1
            if seen[page] <= landed[page]:
                lo, hi = max(offset, page * PAGE), min(offset + len(data), (page + 1) * PAGE)
                apply(image, lo, data[lo - offset:hi - offset])
    return bytes(image)


class PowerLossUnderServe(TempDirTest):
    SECTORS = 2048  # 1 MiB

    def run_case(self, make_image, seed):
        rnd = random.Random(seed)
        image = self.path("disk.img")
        disk = make_image(image, rnd)
        log = self.path("writes.log")
        start = open(image, "rb").read()

        env = {"LD_PRELOAD": logger(), "WRITE_LOG_TARGET": image, "WRITE_LOG": log,
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            server = h.ServerProcess(image, "--writable", "--threads", "4")
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        # steps: ("write", offset, data) or ("flush", events when answered)
        steps = []
        try:
            with h.RawClient(server.address) as c:
                c.handshake()
                hot = rnd.randrange(self.SECTORS * SECTOR - 8192)
                for _ in range(70):
                    if rnd.random() < 0.2:
                        self.assertEqual(c.flush(), 0)
                        steps.append(("flush", events_in(log, os.path.getsize(log))))
                        continue
                    shape = rnd.randrange(4)
                    if shape == 0:
                        offset, length = hot + rnd.randrange(4096), rnd.randrange(1, 2048)
                    elif shape == 1:
                        offset, length = rnd.randrange(self.SECTORS // 8) * 4096, 4096
                    else:
                        offset, length = rnd.randrange(self.SECTORS * SECTOR - 20000), rnd.randrange(1, 20000)
                    data = bytes(length) if rnd.random() < 0.3 else rnd.randbytes(length)
                    fua = h.CMD_FLAG_FUA if rnd.random() < 0.15 else 0
                    self.assertEqual(c.write(offset, data, flags=fua), 0)
                    steps.append(("write", offset, data))
                    if fua:
                        steps.append(("flush", events_in(log, os.path.getsize(log))))
                c.disconnect()
        finally:
            server.stop()
        self.check_as_closed(image, disk, steps)
        events = parse_log(log)
        self.assertGreater(sum(e is None for e in events), 4, "too few syncs were logged")
        self.assertTrue(any(isinstance(e, int) for e in events), "the stop did not cut the file")

        points = sorted({0, len(events)} | {i for i, e in enumerate(events) if e is None}
                        | {i + 1 for i, e in enumerate(events) if e is None}
                        | set(rnd.sample(range(len(events)), min(30, len(events)))))
        if SANITIZED:
            inner = points[1:-1]
            points = [0, *sorted(rnd.sample(inner, min(SANITIZED_POINTS, len(inner)))), len(events)]
        for at in points:
            last_flush = max([k + 1 for k, s in enumerate(steps) if s[0] == "flush" and s[1] <= at], default=0)
            flushed = bytearray(disk)
            for s in steps[:last_flush]:
                if s[0] == "write":
                    flushed[s[1]:s[1] + len(s[2])] = s[2]
            allowed = [{bytes(flushed[k * SECTOR:(k + 1) * SECTOR])} for k in range(self.SECTORS)]
            later = bytearray(flushed)
            for s in steps[last_flush:]:
                if s[0] != "write":
                    continue
                later[s[1]:s[1] + len(s[2])] = s[2]
                for k in range(s[1] // SECTOR, (s[1] + len(s[2]) - 1) // SECTOR + 1):
                    allowed[k].add(bytes(later[k * SECTOR:(k + 1) * SECTOR]))
            for pages in (False, True):
                with self.subTest(crash_after=at, pages=pages):
                    self.check_state(crash_state(start, events, at, pages, rnd), allowed)

    def check_as_closed(self, image, disk, steps):
        """The image as a reader that ignores the journal sees it: every
        block as the client's writes made it."""
        model = bytearray(disk)
        for s in steps:
            if s[0] == "write":
                model[s[1]:s[1] + len(s[2])] = s[2]
        img = imagefile.Image(image)
        size = img.header.block_bytes
        for b in range(len(img.entries)):
            got = img.block(b)
            want = bytes(model[b * size:(b + 1) * size]).ljust(size, b"\0")
            if got is None:
                got = bytes(disk[b * size:(b + 1) * size]).ljust(size, b"\0")
            self.assertEqual(got, want, "block %d, read without the journal after the close" % b)

    def check_state(self, state, allowed):
        img, out = self.path("state.img"), self.path("state.raw")
        with open(img, "wb") as f:
            f.write(state)
        r = run([DSKTOOL, "extract", img, out])
        self.assertEqual(r.returncode, 0, r.stderr)
        # extract stops where the blocks left are absent: they read as zeros.
        seen = open(out, "rb").read().ljust(self.SECTORS * SECTOR, b"\0")
        for k in range(self.SECTORS):
            self.assertIn(seen[k * SECTOR:(k + 1) * SECTOR], allowed[k], "sector %d" % k)
        # check reads the image as the library does, journal included.
        r = run([DSKTOOL, "check", img])
        self.assertIn(r.returncode, (0, 3), r.stdout + r.stderr)
        # A writer's open recovers the image; check then finds no damage.
        empty = self.path("none.req")
        open(empty, "wb").close()
        r = run([program("write_requests"), img, empty])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run([DSKTOOL, "check", img])
        self.assertIn(r.returncode, (0, 3), r.stdout + r.stderr)
        r = run([DSKTOOL, "extract", img, out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(open(out, "rb").read().ljust(len(seen), b"\0"), seen, "recovery changed the disk")

    def packed(self, *options):
        def make(image, rnd):
            data = bytearray(rnd.randbytes(self.SECTORS * SECTOR // 2)) + bytes(self.SECTORS * SECTOR // 2)
            src = self.write("disk.raw", bytes(data))
            r = run([DSKTOOL, "pack", src, image, "--writable", "--geometry",
                     "%d,1,1" % self.SECTORS, *options])
            self.assertEqual(r.returncode, 0, r.stderr)
            return bytes(data)
        return make

    def created(self, image, rnd):
        r = run([DSKTOOL, "create", image, "--geometry", "%d,1,1" % self.SECTORS])
        self.assertEqual(r.returncode, 0, r.stderr)
        return bytes(self.SECTORS * SECTOR)

    def test_packed_image(self):
        self.run_case(self.packed(), 1)

    def test_packed_with_large_blocks(self):
        self.run_case(self.packed("--block-size", "64"), 2)

    def test_uncompressed_image(self):
        self.run_case(self.packed("--compression", "none"), 3)

    def test_created_image(self):
        self.run_case(self.created, 4)


if __name__ == "__main__":
    unittest.main()
