"""Requests as large as the protocol's maximum block size, mixed with small
ones, FUA writes and flushes, then everything read back: the trace the NBD
reference client's huge-request integrity mode sends, from several
connections at once (simple and structured replies), through a memory
budget far smaller than the requests.  Requests above the advertised
maximum are refused and leave the connection usable."""

import os
import random
import threading
import unittest

import test_serve as h
from harness import DSKTOOL, TempDirTest, require, run

CONNECTIONS = 4
REGION = 96 << 20  # each connection's own part of the disk
DISK = CONNECTIONS * REGION
BUDGET_MIB = 18  # the least --memory-budget
# What the server may hold beyond its budget: the program and its threads,
# the library's caches and write buffers, the allocator's own, each
# connection's input buffer (35 to 57 MiB were seen).  Buffering the
# requests whole, one 32 to 64 MiB request per connection, would take
# 130 MiB at the least.
MARGIN = 64 << 20


def setUpModule():
    require(("dsktool", DSKTOOL))


def peak_resident(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) << 10
    raise AssertionError("no VmHWM for %d" % pid)


class Trace:
    """One connection's requests within its own region of the disk, checked
    against a model of that region."""

    def __init__(self, client, region, seed, structured):
        self.c = client
        self.base = region
        self.model = bytearray(REGION)
        self.rnd = random.Random(seed)
        self.structured = structured
        self.handle = 1000

    def next_handle(self):
        self.handle += 1
        return self.handle

    def read(self, offset, length):
        handle = self.next_handle()
        if self.structured:
            error, got, _ = self.c.structured_read(self.base + offset, length, handle=handle)
        else:
            error, got = self.c.read(self.base + offset, length, handle=handle)
        assert error == 0, (error, offset, length)
        assert got == bytes(self.model[offset:offset + length]), "read at %d+%d" % (offset, length)

    def pipelined(self, requests):
        """Sends [(kind, offset, length, flags)] at once (their ranges do not
        overlap), then takes the replies in whatever order they come."""
        pending = {}
        for kind, offset, length, flags in requests:
            handle = self.next_handle()
            data = b""
            if kind == h.CMD_WRITE:
                data = os.urandom(length) if length > 1 << 20 else self.rnd.randbytes(length)
            pending[handle] = (kind, offset, length, data)
            self.c.request(kind, self.base + offset, length, handle, flags, data)
        # Structured replies may interleave their chunks: each read's data
        # is gathered until its chunk marked done.
        gathered = {}
        while pending:
            flags, kind, handle, payload = self.c.chunk()
            request_kind, offset, length, data = pending[handle]
            if request_kind == h.CMD_WRITE:
                assert kind is None and payload == 0, (kind, payload)
                self.model[offset:offset + length] = data
                del pending[handle]
            elif self.structured:
                got = gathered.setdefault(handle, bytearray(length))
                if kind == h.REPLY_TYPE_OFFSET_DATA:
                    at = int.from_bytes(payload[:8], "big") - self.base - offset
                    got[at:at + len(payload) - 8] = payload[8:]
                else:
                    assert kind == h.REPLY_TYPE_OFFSET_HOLE, kind
                    at = int.from_bytes(payload[:8], "big") - self.base - offset
                    got[at:at + int.from_bytes(payload[8:12], "big")] = bytes(
                        int.from_bytes(payload[8:12], "big"))
                if flags & h.REPLY_FLAG_DONE:
                    assert got == self.model[offset:offset + length], "read at %d" % offset
                    del pending[handle]
            else:
                assert kind is None and payload == 0, (kind, payload)
                got = self.c.recv_exact(length)
                assert got == bytes(self.model[offset:offset + length]), "read at %d" % offset
                del pending[handle]

    def run(self, steps):
        for step in range(steps):
            big = step % 3 == 0
            length = self.rnd.randrange(32 << 20, h.MAX_PAYLOAD + 1) if big else self.rnd.randrange(1, 70000)
            offset = self.rnd.randrange(REGION - length)
            flags = h.CMD_FLAG_FUA if self.rnd.random() < 0.3 else 0
            if self.rnd.random() < 0.6:
                self.pipelined([(h.CMD_WRITE, offset, length, flags)])
            else:
                self.read(offset, length)
            if step % 4 == 1:
                # A huge write and a huge read in flight together, beside
                # small ones: the two halves of the region do not overlap.
                half = REGION // 2
                self.pipelined([
                    (h.CMD_WRITE, self.rnd.randrange(half - (40 << 20)), 40 << 20, flags),
                    (h.CMD_READ, half + self.rnd.randrange(half - (36 << 20)), 36 << 20, 0),
                    (h.CMD_READ, half - 4096, 8192, 0),
                ])
            if self.rnd.random() < 0.25:
                assert self.c.flush(handle=self.next_handle()) == 0
        for offset in range(0, REGION, h.MAX_PAYLOAD):
            self.read(offset, min(h.MAX_PAYLOAD, REGION - offset))


class HugeRequests(TempDirTest):
    def test_huge_and_small_requests_from_several_connections(self):
        image = self.path("disk.img")
        r = run([DSKTOOL, "create", image, "--size", str(DISK)])
        self.assertEqual(r.returncode, 0, r.stderr)
        server = h.ServerProcess(image, "--writable", "--memory-budget", str(BUDGET_MIB),
                                 unix_path=self.path("s.sock"))
        traces, failures = [], []

        def drive(index):
            try:
                with h.RawClient(server.address, timeout=300) as c:
                    structured = index == CONNECTIONS - 1
                    if structured:
                        c.structured_handshake(contexts=())
                    else:
                        c.handshake()
                    trace = Trace(c, index * REGION, 5 + index, structured)
                    traces.append(trace)
                    trace.run(12)
                    # Above the maximum: refused, and the connection goes on.
                    c.request(h.CMD_READ, 0, h.MAX_PAYLOAD + 1, handle=300)
                    flags, kind, handle, payload = c.chunk()
                    self.assertEqual(handle, 300)
                    if structured:
                        self.assertEqual(int.from_bytes(payload[:4], "big"), h.EOVERFLOW)
                    else:
                        self.assertEqual(payload, h.EINVAL)
                    trace.read(0, 4096)
                    c.disconnect()
            except Exception as e:  # reported by the main thread
                failures.append("connection %d: %r" % (index, e))

        try:
            threads = [threading.Thread(target=drive, args=(i,)) for i in range(CONNECTIONS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(failures, [], server.stderr_text())
            peak = peak_resident(server.proc.pid)
            # Sanitizer runtimes keep memory of their own (shadow, quarantine).
            if not os.environ.get("DISKIMAGE_SANITIZE"):
                self.assertLess(peak, (BUDGET_MIB << 20) + MARGIN,
                                "peak resident %d MiB with a %d MiB budget" % (peak >> 20, BUDGET_MIB))
        finally:
            server.stop()
        out = self.path("disk.raw")
        r = run([DSKTOOL, "extract", image, out])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            for trace in traces:
                f.seek(trace.base)
                self.assertEqual(f.read(REGION).ljust(REGION, b"\0"), bytes(trace.model),
                                 "region at %d" % trace.base)


if __name__ == "__main__":
    unittest.main()
