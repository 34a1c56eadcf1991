"""dsktool serve against real network block device clients.

The server runs as a process; nbdinfo, nbdcopy, qemu-img and qemu-io talk
to it over TCP and over Unix-domain sockets, and the disk they see is
compared byte for byte with the raw source the image was packed from.

This module also holds the harness the other serve and mount tests import:
image building, a server process wrapper and a raw protocol client.
"""

import json
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

DSKPAK = os.environ.get("DSKPAK", "")
DSKTOOL = os.environ.get("DSKTOOL", "")
BUILD_DIR = os.environ.get("BUILD_DIR", "")
PACK_DIFF = os.path.join(BUILD_DIR, "tests", "pack_diff") if BUILD_DIR else ""

SECTOR = 512
COMPRESSION_NONE = 0
COMPRESSION_ZLIB = 1
FLAG_WRITABLE = 0x2

# Protocol values, from the protocol's own description.
INIT_MAGIC = 0x4E42444D41474943
OPTION_MAGIC = 0x49484156454F5054
OPTION_REPLY_MAGIC = 0x3E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_REPLY_MAGIC = 0x67446698
OPT_EXPORT_NAME, OPT_ABORT, OPT_LIST, OPT_INFO, OPT_GO = 1, 2, 3, 6, 7
OPT_STRUCTURED_REPLY, OPT_LIST_META_CONTEXT, OPT_SET_META_CONTEXT = 8, 9, 10
REP_META_CONTEXT = 4
REP_ACK, REP_SERVER, REP_INFO = 1, 2, 3
REP_ERR_UNSUP, REP_ERR_INVALID, REP_ERR_UNKNOWN = 0x80000001, 0x80000003, 0x80000006
INFO_EXPORT, INFO_NAME, INFO_BLOCK_SIZE = 0, 1, 3
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH = 0, 1, 2, 3
CMD_TRIM, CMD_CACHE, CMD_WRITE_ZEROES, CMD_BLOCK_STATUS = 4, 5, 6, 7
CMD_FLAG_FUA, CMD_FLAG_NO_HOLE, CMD_FLAG_DF, CMD_FLAG_REQ_ONE, CMD_FLAG_FAST_ZERO = (
    1, 2, 4, 8, 16)
FLAG_HAS_FLAGS, FLAG_READ_ONLY, FLAG_SEND_FLUSH = 1, 2, 4
FLAG_SEND_FUA, FLAG_SEND_TRIM, FLAG_SEND_WRITE_ZEROES, FLAG_SEND_DF = 8, 32, 64, 128
FLAG_CAN_MULTI_CONN, FLAG_SEND_CACHE, FLAG_SEND_FAST_ZERO = 256, 1024, 2048
STRUCTURED_REPLY_MAGIC = 0x668E33EF
REPLY_FLAG_DONE = 1
REPLY_TYPE_NONE, REPLY_TYPE_OFFSET_DATA, REPLY_TYPE_OFFSET_HOLE = 0, 1, 2
REPLY_TYPE_BLOCK_STATUS, REPLY_TYPE_ERROR = 5, 0x8001
STATE_HOLE, STATE_ZERO = 1, 2
ENOTSUP = 95
EPERM, EIO, EINVAL, ENOSPC, EOVERFLOW = 1, 5, 22, 28, 75
MAX_PAYLOAD = 64 << 20


def tools_missing(*names):
    """The names of external programs that are not installed."""
    return [n for n in names if shutil.which(n) is None]


def skip_all_unless_dsktool():
    if not DSKTOOL or not os.path.exists(DSKTOOL):
        print("SKIPPED-ALL: dsktool was not built", flush=True)
        raise unittest.SkipTest("dsktool was not built")


def make_source(path, sectors, seed=1):
    """A raw disk with random, all-zero and repetitive stretches."""
    size = sectors * SECTOR
    rnd = bytes(random_bytes(size // 2, seed))
    text = (b"sector data %d " % seed) * (size // 8)
    data = (rnd + bytes(size // 4) + text)[:size]
    data += bytes(size - len(data))
    with open(path, "wb") as f:
        f.write(data)
    return data


def random_bytes(n, seed):
    import random
    return random.Random(seed).randbytes(n)


def run(args, check=True, **kwargs):
    result = subprocess.run(args, capture_output=True, timeout=300, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (
            " ".join(map(str, args)), result.returncode,
            result.stdout.decode(errors="replace"),
            result.stderr.decode(errors="replace")))
    return result


def dskpak(source, image, c, h, s):
    run([DSKPAK, source, image, "0", str(c), str(h), str(s)])


def pack_diff(source, image, parent, c, h, s, block=8,
              compression=COMPRESSION_ZLIB, flags=0):
    """Packs with any settings; `parent` None makes a stand-alone image."""
    run([PACK_DIFF, source, "0", image, parent or "-", str(c), str(h), str(s),
         str(block), str(compression), str(flags)])


def have_pack_diff():
    return bool(PACK_DIFF) and os.path.exists(PACK_DIFF)


class ServerProcess:
    """`dsktool serve` as a child process, on a Unix socket or a free port."""

    def __init__(self, image, *extra, unix_path=None, max_files=None, processors=None):
        args = [DSKTOOL, "serve", image, *extra]
        if unix_path:
            args += ["--unix", unix_path]
        elif "--listen" not in extra:
            args += ["--listen", "127.0.0.1:0"]
        def limit():
            if max_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))
            if processors is not None:
                os.sched_setaffinity(0, processors)

        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=limit)
        self.lines = []
        self.signalled = False
        first = self.proc.stderr.readline().decode(errors="replace")
        self.lines.append(first)
        if " on " not in first or "serving" not in first:
            rest = self.proc.stderr.read().decode(errors="replace")
            self.proc.wait(timeout=60)
            self.proc.stderr.close()
            raise AssertionError("server did not start: %s%s" % (first, rest))
        self.where = first.rsplit(" on ", 1)[1].strip()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for line in self.proc.stderr:
            self.lines.append(line.decode(errors="replace"))

    @property
    def address(self):
        """A socket address: a path, or a (host, port) pair."""
        if self.where.startswith("/"):
            return self.where
        host, port = self.where.rsplit(":", 1)
        return (host.strip("[]"), int(port))

    def uri(self, name=""):
        if self.where.startswith("/"):
            return "nbd+unix:///%s?socket=%s" % (name, self.where)
        return "nbd://%s/%s" % (self.where, name)

    def stop(self, sig=signal.SIGTERM):
        """Stops the server; returns its exit status and standard error."""
        if self.proc.poll() is None and not self.signalled:
            self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=60)
        self.reader.join(timeout=10)
        self.proc.stderr.close()
        return rc, "".join(self.lines)

    def signal(self, sig=signal.SIGTERM):
        """Sends a stop signal without waiting; stop() then only waits."""
        self.signalled = True
        self.proc.send_signal(sig)

    def alive(self):
        return self.proc.poll() is None

    def stderr_text(self):
        return "".join(self.lines)


class ClosedError(Exception):
    """The server closed the connection."""


class RawClient:
    """A protocol client built from the protocol description, for tests that
    need to send exactly the bytes they choose."""

    def __init__(self, address, timeout=30):
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(address)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        chunks = []
        while n > 0:
            chunk = self.sock.recv(min(n, 1 << 20))
            if not chunk:
                raise ClosedError()
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def wait_closed(self):
        """True when the server ends the connection (discarding data)."""
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    # Handshake.
    def greeting(self):
        init, opt, flags = struct.unpack(">QQH", self.recv_exact(18))
        assert init == INIT_MAGIC and opt == OPTION_MAGIC, (hex(init), hex(opt))
        return flags

    def send_client_flags(self, flags=3):
        self.send(struct.pack(">I", flags))

    def send_option(self, option, data=b"", magic=OPTION_MAGIC, length=None):
        self.send(struct.pack(">QII", magic, option,
                              len(data) if length is None else length) + data)

    def option_reply(self):
        magic, option, kind, length = struct.unpack(">QIII", self.recv_exact(20))
        assert magic == OPTION_REPLY_MAGIC, hex(magic)
        return option, kind, self.recv_exact(length)

    def go(self, name=b"", infos=(), option=OPT_GO):
        """Sends INFO or GO; returns (final reply type, {info type: data})."""
        data = struct.pack(">I", len(name)) + name + struct.pack(">H", len(infos))
        data += b"".join(struct.pack(">H", i) for i in infos)
        self.send_option(option, data)
        items = {}
        while True:
            opt, kind, payload = self.option_reply()
            assert opt == option
            if kind == REP_INFO:
                items[struct.unpack(">H", payload[:2])[0]] = payload[2:]
                continue
            return kind, items

    def handshake(self, name=b""):
        """Greeting, flags, GO; returns (export size, transmission flags)."""
        self.greeting()
        self.send_client_flags(3)
        kind, items = self.go(name)
        assert kind == REP_ACK, hex(kind)
        return struct.unpack(">QH", items[INFO_EXPORT])

    # Transmission.
    def request(self, kind, offset=0, length=0, handle=1, flags=0, payload=b"",
                magic=REQUEST_MAGIC):
        self.send(struct.pack(">IHHQQI", magic, flags, kind, handle, offset,
                              length) + payload)

    def reply(self):
        magic, error, handle = struct.unpack(">IIQ", self.recv_exact(16))
        assert magic == SIMPLE_REPLY_MAGIC, hex(magic)
        return error, handle

    def read_replies(self, lengths):
        """Simple replies to reads in flight, in whatever order they come:
        `lengths` maps each handle to its read length; returns {handle:
        (error, data)}."""
        got = {}
        while len(got) < len(lengths):
            error, handle = self.reply()
            assert handle in lengths and handle not in got, handle
            got[handle] = (error, self.recv_exact(lengths[handle]) if error == 0 else b"")
        return got

    def read(self, offset, length, handle=7, flags=0):
        self.request(CMD_READ, offset, length, handle, flags)
        error, got = self.reply()
        assert got == handle
        return error, (self.recv_exact(length) if error == 0 else b"")

    def write(self, offset, data, handle=8, flags=0):
        self.request(CMD_WRITE, offset, len(data), handle, flags, data)
        error, got = self.reply()
        assert got == handle
        return error

    def flush(self, handle=9):
        self.request(CMD_FLUSH, handle=handle)
        error, got = self.reply()
        assert got == handle
        return error

    def disconnect(self):
        self.request(CMD_DISC)

    # Structured replies and metadata contexts.
    def meta_context(self, option, queries, name=b""):
        """LIST or SET_META_CONTEXT; returns (final reply type, [(id, name)])."""
        data = struct.pack(">I", len(name)) + name + struct.pack(">I", len(queries))
        data += b"".join(struct.pack(">I", len(q)) + q for q in queries)
        return self.meta_context_raw(option, data)

    def meta_context_raw(self, option, data):
        self.send_option(option, data)
        contexts = []
        while True:
            opt, kind, payload = self.option_reply()
            assert opt == option
            if kind == REP_META_CONTEXT:
                contexts.append((struct.unpack(">I", payload[:4])[0], payload[4:]))
                continue
            return kind, contexts

    def structured_handshake(self, contexts=(b"base:allocation",)):
        """Greeting, structured replies, the contexts, GO; returns (size,
        flags, {context name: id})."""
        self.greeting()
        self.send_client_flags(3)
        self.send_option(OPT_STRUCTURED_REPLY)
        assert self.option_reply()[1] == REP_ACK
        ids = {}
        if contexts:
            kind, selected = self.meta_context(OPT_SET_META_CONTEXT, list(contexts))
            assert kind == REP_ACK, hex(kind)
            ids = {name: cid for cid, name in selected}
        kind, items = self.go()
        assert kind == REP_ACK, hex(kind)
        size, flags = struct.unpack(">QH", items[INFO_EXPORT])
        return size, flags, ids

    def chunk(self):
        """One reply: (flags, type, handle, payload); a simple reply comes
        back as (DONE, None, handle, error)."""
        magic = struct.unpack(">I", self.recv_exact(4))[0]
        if magic == SIMPLE_REPLY_MAGIC:
            error, handle = struct.unpack(">IQ", self.recv_exact(12))
            return REPLY_FLAG_DONE, None, handle, error
        assert magic == STRUCTURED_REPLY_MAGIC, hex(magic)
        flags, kind, handle, length = struct.unpack(">HHQI", self.recv_exact(16))
        return flags, kind, handle, self.recv_exact(length)

    def chunks(self, handle):
        """Every chunk of the reply to `handle`, up to the one marked done."""
        got = []
        while True:
            flags, kind, h, payload = self.chunk()
            assert h == handle, (h, handle)
            got.append((kind, payload))
            if flags & REPLY_FLAG_DONE:
                return got

    def structured_read(self, offset, length, handle=11, flags=0):
        """Returns (error, data, chunk types); data reassembled from the
        content chunks."""
        self.request(CMD_READ, offset, length, handle, flags)
        data = bytearray(length)
        covered = 0
        kinds = []
        error = 0
        for kind, payload in self.chunks(handle):
            kinds.append(kind)
            if kind == REPLY_TYPE_OFFSET_DATA:
                at = struct.unpack(">Q", payload[:8])[0] - offset
                assert 0 <= at and at + len(payload) - 8 <= length
                data[at:at + len(payload) - 8] = payload[8:]
                covered += len(payload) - 8
            elif kind == REPLY_TYPE_OFFSET_HOLE:
                at, size = struct.unpack(">QI", payload)
                assert size > 0 and 0 <= at - offset and at - offset + size <= length
                data[at - offset:at - offset + size] = bytes(size)
                covered += size
            elif kind is not None and kind & 0x8000:
                error = struct.unpack(">I", payload[:4])[0]
            elif kind is None:
                error = payload
        if error == 0:
            assert covered == length, (covered, length)
        return error, bytes(data) if error == 0 else b"", kinds

    def block_status(self, offset, length, handle=12, flags=0):
        """Returns (error, [(length, state)]) for base:allocation."""
        self.request(CMD_BLOCK_STATUS, offset, length, handle, flags)
        extents, error = [], 0
        for kind, payload in self.chunks(handle):
            if kind == REPLY_TYPE_BLOCK_STATUS:
                body = payload[4:]
                extents += [struct.unpack(">II", body[i:i + 8]) for i in range(0, len(body), 8)]
            elif kind is None:
                error = payload
            elif kind & 0x8000:
                error = struct.unpack(">I", payload[:4])[0]
        return error, extents

    def simple_request(self, kind, offset=0, length=0, handle=13, flags=0):
        self.request(kind, offset, length, handle, flags)
        error, got = self.reply()
        assert got == handle
        return error


def wait_for(condition, seconds=60):
    """Polls `condition` until it holds or `seconds` pass; its last value."""
    import time
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def nbdcopy_to(uri, out):
    run(["nbdcopy", uri, out])
    with open(out, "rb") as f:
        return f.read()


class ServeTestCase(unittest.TestCase):
    """A temporary directory and servers that are stopped at the end."""

    def setUp(self):
        if not DSKTOOL or not os.path.exists(DSKTOOL):
            self.skipTest("dsktool was not built")
        self.dir = tempfile.mkdtemp(prefix="serve-test-")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            if not server.proc.stderr.closed:
                server.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def serve(self, image, *extra, unix=True, max_files=None, processors=None):
        server = ServerProcess(image, *extra, max_files=max_files, processors=processors,
                               unix_path=self.path("nbd.sock") if unix else None)
        self.servers.append(server)
        return server

    def stop_clean(self, server, sig=signal.SIGTERM):
        rc, err = server.stop(sig)
        self.assertEqual(rc, 0, err)
        self.assertNotIn("ERROR: AddressSanitizer", err)
        self.assertNotIn("runtime error", err)
        return err


# Geometry of the main source: 32 x 16 x 32 = 16384 sectors, 8 MiB, a whole
# number of 8-sector blocks.
GEOMETRY = (32, 16, 32)


class RealClients(ServeTestCase):
    @classmethod
    def setUpClass(cls):
        if not DSKTOOL or not os.path.exists(DSKTOOL):
            raise unittest.SkipTest("dsktool was not built")
        missing = tools_missing("nbdinfo", "nbdcopy", "qemu-img")
        if missing:
            raise unittest.SkipTest("not installed: %s" % " ".join(missing))
        cls.shared = tempfile.mkdtemp(prefix="serve-src-")
        cls.source = os.path.join(cls.shared, "source.raw")
        cls.data = make_source(cls.source, GEOMETRY[0] * GEOMETRY[1] * GEOMETRY[2])
        cls.image = os.path.join(cls.shared, "source.img")
        dskpak(cls.source, cls.image, *GEOMETRY)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def test_nbdinfo_reports_size_and_flags(self):
        for extra, read_only in (((), True),):
            server = self.serve(self.image, *extra)
            info = json.loads(run(["nbdinfo", "--json", server.uri()]).stdout)
            export = info["exports"][0]
            self.assertEqual(export["export-size"], len(self.data))
            self.assertEqual(export["is_read_only"], read_only)
            self.assertTrue(export["can_flush"])
            self.assertFalse(export["can_trim"])
            self.assertEqual(info["protocol"], "newstyle-fixed")
            self.stop_clean(server)

    def test_nbdcopy_reproduces_the_source_over_tcp_and_unix(self):
        for unix in (False, True):
            with self.subTest(unix=unix):
                server = self.serve(self.image, unix=unix)
                got = nbdcopy_to(server.uri(), self.path("copy.raw"))
                self.assertTrue(got == self.data, "nbdcopy output differs")
                self.stop_clean(server)

    def test_qemu_img_info_convert_and_compare(self):
        server = self.serve(self.image, unix=False)
        info = json.loads(run(["qemu-img", "info", "--output=json", server.uri()]).stdout)
        self.assertEqual(info["virtual-size"], len(self.data))
        out = self.path("converted.raw")
        run(["qemu-img", "convert", "-f", "raw", "-O", "raw", server.uri(), out])
        with open(out, "rb") as f:
            self.assertTrue(f.read() == self.data, "qemu-img convert output differs")
        result = run(["qemu-img", "compare", "-f", "raw", "-F", "raw", self.source,
                      server.uri()])
        self.assertIn(b"identical", result.stdout)
        self.stop_clean(server)

    def test_export_name_is_listed_and_required(self):
        server = self.serve(self.image, "--export-name", "disk0")
        listing = run(["nbdinfo", "--list", "--json", server.uri()]).stdout
        names = [e["export-name"] for e in json.loads(listing)["exports"]]
        self.assertEqual(names, ["disk0"])
        run(["nbdinfo", "--size", server.uri("disk0")])
        wrong = run(["nbdinfo", "--size", server.uri("other")], check=False)
        self.assertNotEqual(wrong.returncode, 0)
        # The server goes on serving after refusing the wrong name.
        self.assertEqual(run(["nbdinfo", "--size", server.uri()]).stdout.strip(),
                         str(len(self.data)).encode())
        self.stop_clean(server)

    def test_read_only_export_refuses_writes(self):
        if tools_missing("qemu-io"):
            self.skipTest("qemu-io not installed")
        server = self.serve(self.image)
        result = run(["qemu-io", "-f", "raw", "-c", "write -P 0x55 0 512", server.uri()],
                     check=False)
        self.assertNotEqual(result.returncode, 0)
        with RawClient(server.address) as c:
            size, flags = c.handshake()
            self.assertTrue(flags & FLAG_READ_ONLY)
            self.assertEqual(c.write(0, b"x" * 512), EPERM)
            error, data = c.read(0, 512)
            self.assertEqual((error, data), (0, self.data[:512]))
        self.stop_clean(server)
        with open(self.image, "rb") as f:
            packed = f.read()
        got = nbdcopy_to(self.serve(self.image).uri(), self.path("again.raw"))
        self.assertTrue(got == self.data)
        with open(self.image, "rb") as f:
            self.assertTrue(f.read() == packed, "a read-only export changed its image")

    def test_many_read_only_clients_at_once(self):
        server = self.serve(self.image, unix=False)
        clients = [RawClient(server.address) for _ in range(4)]
        try:
            for c in clients:
                self.assertEqual(c.handshake()[0], len(self.data))
            # Interleaved requests from every client, while all stay connected.
            for i, c in enumerate(clients):
                offset = 1000 + i * 777777
                error, data = c.read(offset, 9000)
                self.assertEqual(error, 0)
                self.assertTrue(data == self.data[offset:offset + 9000])
            got = nbdcopy_to(server.uri(), self.path("busy.raw"))
            self.assertTrue(got == self.data)
            for c in clients:
                c.disconnect()
                self.assertTrue(c.wait_closed())
        finally:
            for c in clients:
                c.close()
        self.stop_clean(server)


class ShortTail(ServeTestCase):
    """A geometry that is not a whole number of blocks: the export is the
    geometry's sectors, not the whole last block."""

    def test_export_is_the_geometry_whatever_the_block(self):
        if tools_missing("nbdcopy"):
            self.skipTest("nbdcopy not installed")
        c, h, s = 61, 15, 17  # 15555 sectors: the last 8-sector block holds 3
        source = self.path("odd.raw")
        data = make_source(source, c * h * s, seed=5)
        image = self.path("odd.img")
        dskpak(source, image, c, h, s)
        server = self.serve(image)
        with RawClient(server.address) as client:
            size, _ = client.handshake()
            self.assertEqual(size, c * h * s * SECTOR)
            self.assertEqual(client.read(size - 512, 513)[0], EINVAL)
            self.assertEqual(client.read(size - 512, 512), (0, data[-512:]))
        got = nbdcopy_to(server.uri(), self.path("odd.copy"))
        self.assertTrue(got == data)
        self.stop_clean(server)

    def test_blocks_absent_everywhere_read_as_zeros(self):
        # A source shorter than its geometry leaves the trailing blocks out
        # of the image; the disk shows them as zeros.
        if tools_missing("nbdcopy"):
            self.skipTest("nbdcopy not installed")
        source = self.path("short.raw")
        data = make_source(source, 3000, seed=9)
        image = self.path("short.img")
        dskpak(source, image, 8, 16, 32)  # 4096 sectors in the geometry
        server = self.serve(image)
        got = nbdcopy_to(server.uri(), self.path("short.copy"))
        self.assertEqual(len(got), 4096 * SECTOR)
        self.assertTrue(got[:len(data)] == data)
        self.assertEqual(got[len(data):], bytes(len(got) - len(data)))
        self.stop_clean(server)


class WritableDifferenceImage(ServeTestCase):
    """Writes through NBD land in the child and never in the parent."""

    # (offset, length, fill): unaligned, across sector and block boundaries.
    WRITES = [
        (4000, 300, 0xAB),      # crosses the first block boundary
        (8190, 5000, 0xCD),     # starts 2 bytes before a block, spans two
        (1, 1, 0x01),           # one byte inside sector 0
        (65536 - 7, 14, 0x77),  # a sector and block boundary, both sides partial
        (512 * 100, 4096, 0x5A),  # whole sectors, not block-aligned
        (4000, 10, 0xEE),       # rewrites part of an earlier write
    ]

    def setUp(self):
        super().setUp()
        if not have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        self.c, self.h, self.s = 16, 16, 32  # 8192 sectors, 4 MiB
        self.source = self.path("parent.raw")
        self.data = make_source(self.source, self.c * self.h * self.s, seed=3)
        self.parent = self.path("parent.img")
        dskpak(self.source, self.parent, self.c, self.h, self.s)

    def make_child(self, compression):
        child = self.path("child-%d.img" % compression)
        pack_diff(self.source, child, self.parent, self.c, self.h, self.s,
                  compression=compression, flags=FLAG_WRITABLE)
        return child

    def expected(self):
        model = bytearray(self.data)
        for offset, length, fill in self.WRITES:
            model[offset:offset + length] = bytes([fill]) * length
        return bytes(model)

    def check_with_qemu_io(self, server):
        if tools_missing("qemu-io"):
            return
        commands = []
        for offset, length, fill in self.WRITES[-2:]:
            commands += ["-c", "read -P 0x%x %d %d" % (fill, offset, length)]
        result = run(["qemu-io", "-r", "-f", "raw", *commands, server.uri()], check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn(b"verification failed", result.stdout)

    def test_unaligned_writes_persist_and_spare_the_parent(self):
        if tools_missing("nbdcopy"):
            self.skipTest("nbdcopy not installed")
        for compression in (COMPRESSION_ZLIB, COMPRESSION_NONE):
            with self.subTest(compression=compression):
                with open(self.parent, "rb") as f:
                    parent_before = f.read()
                child = self.make_child(compression)
                server = self.serve(child, "--parent", self.parent, "--writable")
                with RawClient(server.address) as c:
                    size, flags = c.handshake()
                    self.assertFalse(flags & FLAG_READ_ONLY)
                    for offset, length, fill in self.WRITES:
                        self.assertEqual(c.write(offset, bytes([fill]) * length), 0)
                    self.assertEqual(c.flush(), 0)
                    for offset, length, _ in self.WRITES:
                        start = max(0, offset - 3)
                        error, data = c.read(start, offset + length + 3 - start)
                        self.assertEqual(error, 0)
                        want = self.expected()[start:offset + length + 3]
                        self.assertTrue(data == want, "read-back at %d differs" % offset)
                    c.disconnect()
                self.check_with_qemu_io(server)
                self.stop_clean(server)

                # After a restart, the whole disk is the source with the writes.
                server = self.serve(child, "--parent", self.parent)
                got = nbdcopy_to(server.uri(), self.path("after.raw"))
                self.assertTrue(got == self.expected(), "disk differs after restart")
                self.stop_clean(server)
                with open(self.parent, "rb") as f:
                    self.assertTrue(f.read() == parent_before, "the parent file changed")

    def test_qemu_io_writes_at_unaligned_offsets(self):
        if tools_missing("qemu-io", "nbdcopy"):
            self.skipTest("qemu-io or nbdcopy not installed")
        with open(self.parent, "rb") as f:
            parent_before = f.read()
        child = self.make_child(COMPRESSION_ZLIB)
        server = self.serve(child, "--parent", self.parent, "--writable", unix=False)
        commands = []
        for offset, length, fill in self.WRITES:
            commands += ["-c", "write -P 0x%x %d %d" % (fill, offset, length)]
        commands += ["-c", "flush"]
        run(["qemu-io", "-f", "raw", *commands, server.uri()])
        self.stop_clean(server, signal.SIGINT)
        server = self.serve(child, "--parent", self.parent)
        got = nbdcopy_to(server.uri(), self.path("qemu.raw"))
        self.assertTrue(got == self.expected(), "disk differs after qemu-io writes")
        self.stop_clean(server)
        with open(self.parent, "rb") as f:
            self.assertTrue(f.read() == parent_before, "the parent file changed")

    def test_several_writable_clients_at_once(self):
        # Every client is greeted at once; each sees the others' writes as
        # soon as they are acknowledged.
        child = self.make_child(COMPRESSION_ZLIB)
        server = self.serve(child, "--parent", self.parent, "--writable")
        clients = [RawClient(server.address) for _ in range(4)]
        try:
            for c in clients:
                c.handshake()
            for i, c in enumerate(clients):
                self.assertEqual(c.write(100 + 4096 * i, b"client %d" % i), 0)
            for c in clients:
                for i in range(len(clients)):
                    self.assertEqual(c.read(100 + 4096 * i, 8), (0, b"client %d" % i))
            for c in clients:
                c.disconnect()
        finally:
            for c in clients:
                c.close()
        self.stop_clean(server)

    def test_an_idle_handshake_does_not_hold_the_writable_export(self):
        child = self.make_child(COMPRESSION_ZLIB)
        server = self.serve(child, "--parent", self.parent, "--writable",
                            "--handshake-timeout", "1")
        idle = RawClient(server.address)
        try:
            idle.greeting()  # then says nothing
            with RawClient(server.address) as other:
                other.handshake()
                self.assertEqual(other.write(0, b"mine"), 0)
                self.assertTrue(idle.wait_closed())
                # A client in transmission is not bound by the deadline.
                self.assertEqual(other.read(0, 4), (0, b"mine"))
                other.disconnect()
        finally:
            idle.close()
        self.assertIn("not finished in time", self.stop_clean(server))

    def test_writes_need_a_writable_image(self):
        # dskpak images carry no writable flag: --writable cannot open them.
        result = run([DSKTOOL, "serve", self.parent, "--writable", "--unix",
                      self.path("x.sock")], check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"code 8", result.stderr)
        self.assertIn(self.parent.encode(), result.stderr)


class DeflateWorkers(ServeTestCase):
    """The library's deflate workers follow the processors the server may
    run on (its affinity mask, as taskset sets it), not the machine's."""

    def workers(self, pid):
        names = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        return names.count("dsk-deflate")

    def test_one_worker_fewer_than_the_processors_of_the_mask(self):
        allowed = sorted(os.sched_getaffinity(0))
        image = self.path("disk.img")
        run([DSKTOOL, "create", image, "--size", str(4 << 20)])
        data = random_bytes(64 << 10, seed=5)  # 16 blocks: deflated on the workers
        for count in sorted({1, 2, 3} & set(range(1, len(allowed) + 1))):
            with self.subTest(processors=count):
                server = self.serve(image, "--writable", processors=allowed[:count])
                with RawClient(server.address) as c:
                    c.handshake()
                    self.assertEqual(c.write(0, data), 0)
                    self.assertEqual(self.workers(server.proc.pid), count - 1)
                    self.assertEqual(c.read(0, len(data)), (0, data))
                    c.disconnect()
                self.stop_clean(server)


class Lifecycle(ServeTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.path("life.raw")
        self.data = make_source(self.source, 4096, seed=11)
        self.image = self.path("life.img")
        dskpak(self.source, self.image, 8, 16, 32)

    def test_stop_signals_end_cleanly_and_remove_the_socket(self):
        # At a stop the server closes its side of each connection: a client
        # that then hangs up lets it end at once, one that stays connected
        # holds it only for a moment.
        for sig, hang_up in ((signal.SIGTERM, True), (signal.SIGINT, False)):
            with self.subTest(signal=sig, hang_up=hang_up):
                server = self.serve(self.image)
                with RawClient(server.address) as c:
                    c.handshake()
                    self.assertEqual(c.read(0, 4096)[0], 0)
                    if hang_up:
                        server.signal(sig)
                        self.assertTrue(c.wait_closed())
                        c.close()
                        err = self.stop_clean(server)
                    else:
                        err = self.stop_clean(server, sig)
                        self.assertTrue(c.wait_closed())
                self.assertIn("stopped", err)
                self.assertFalse(os.path.exists(self.path("nbd.sock")))

    def test_replies_queued_at_a_stop_are_whole(self):
        # Requests sent just before the stop signal: whatever replies arrive
        # are complete, each once, and the connection then ends.
        server = self.serve(self.image)
        with RawClient(server.address) as c:
            c.handshake()
            for handle in range(1, 41):
                c.request(CMD_READ, offset=handle * 4096, length=32768, handle=handle)
            error, first = c.reply()
            self.assertEqual(error, 0)
            c.recv_exact(32768)
            server.signal(signal.SIGTERM)
            seen = {first}
            while True:
                try:
                    error, handle = c.reply()
                except ClosedError:
                    break
                self.assertEqual(error, 0)
                self.assertTrue(1 <= handle <= 40 and handle not in seen, handle)
                seen.add(handle)
                want = self.data[handle * 4096:handle * 4096 + 32768]
                self.assertTrue(c.recv_exact(32768) == want)
        self.stop_clean(server)

    def test_clients_one_after_another(self):
        server = self.serve(self.image)
        for i in range(5):
            with RawClient(server.address) as c:
                c.handshake()
                error, data = c.read(i * 1000, 1000)
                self.assertEqual((error, data), (0, self.data[i * 1000:(i + 1) * 1000]))
                c.disconnect()
                self.assertTrue(c.wait_closed())
        self.stop_clean(server)

    def test_listens_on_loopback_by_default(self):
        # An unused port on the loopback address, named only by its port.
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        server = self.serve(self.image, "--listen", "127.0.0.1:%d" % port, unix=False)
        self.assertEqual(server.address, ("127.0.0.1", port))
        self.stop_clean(server)
        help_text = run([DSKTOOL, "serve", "--help"]).stdout
        self.assertIn(b"127.0.0.1:10809", help_text)

    def test_bad_listen_addresses_are_refused(self):
        for address in ("nonsense", "127.0.0.1:", "127.0.0.1:99999", "[::1"):
            with self.subTest(address=address):
                result = run([DSKTOOL, "serve", self.image, "--listen", address], check=False)
                self.assertEqual(result.returncode, 2)  # a usage error, before anything is opened
                self.assertIn(f"dsktool: --listen: '{address}' is not HOST:PORT (a port is 0 to 65535)\n".encode(),
                              result.stderr)

    def test_quiet_with_pidfile(self):
        # -q leaves standard error empty; the pid file appears once the
        # server listens, names it, and goes when it stops.
        sock, pidfile = self.path("q.sock"), self.path("serve.pid")
        proc = subprocess.Popen([DSKTOOL, "-q", "serve", self.image, "--unix", sock,
                                 "--pidfile", pidfile],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(pidfile)), "no pid file")
            with open(pidfile) as f:
                self.assertEqual(int(f.read()), proc.pid)
            with RawClient(sock) as c:
                c.handshake()
                self.assertEqual(c.read(512, 512), (0, self.data[512:1024]))
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(err, b"")
        self.assertFalse(os.path.exists(pidfile))
        self.assertFalse(os.path.exists(sock))

    def test_a_live_socket_is_not_taken_over(self):
        server = self.serve(self.image)
        second = run([DSKTOOL, "serve", self.image, "--unix", self.path("nbd.sock")],
                     check=False)
        self.assertEqual(second.returncode, 1)
        self.assertIn(b"in use", second.stderr)
        with RawClient(server.address) as c:
            c.handshake()
            self.assertEqual(c.read(0, 512), (0, self.data[:512]))
        # A server killed outright leaves its socket file; the next one
        # replaces it.
        server.stop(signal.SIGKILL)
        self.assertTrue(os.path.exists(self.path("nbd.sock")))
        server = self.serve(self.image)
        with RawClient(server.address) as c:
            c.handshake()
        self.stop_clean(server)

    def test_a_difference_image_needs_its_parent(self):
        if not have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        changed = bytearray(self.data)
        changed[:4096] = b"\x17" * 4096
        child_raw, child = self.path("child.raw"), self.path("child.img")
        with open(child_raw, "wb") as f:
            f.write(changed)
        pack_diff(child_raw, child, self.image, 8, 16, 32)
        for command in ("serve", "mount"):
            with self.subTest(command=command):
                args = [DSKTOOL, command, child]
                args += ["--unix", self.path("d.sock")] if command == "serve" else [self.dir]
                result = run(args, check=False)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertIn(b"give its parent", result.stderr)

    def test_missing_image_names_the_file(self):
        result = run([DSKTOOL, "serve", self.path("absent.img"), "--unix",
                      self.path("x.sock")], check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"absent.img", result.stderr)
        self.assertIn(b"absent.img: no such file (errno 2)", result.stderr)


def setUpModule():
    skip_all_unless_dsktool()


if __name__ == "__main__":
    unittest.main()
