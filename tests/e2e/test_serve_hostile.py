"""dsktool serve against clients that break the protocol.

Every case talks to one long-running server with raw bytes.  Each either
gets the error the protocol names, with the connection kept open, or has
its connection closed; either way the server keeps serving: after every
case a well-behaved client completes a handshake and a read, and at the end
the server stops cleanly (this also runs under the sanitizer build).
"""

import os
import shutil
import signal
import struct
import tempfile
import unittest

import imagefile
import test_serve as h


def setUpModule():
    h.skip_all_unless_dsktool()


def handshake_cases():
    """(name, function(client) -> None) for the option-haggling phase.
    Each function asserts what the server must do."""

    def unknown_client_flags(c):
        c.greeting()
        c.send_client_flags(0x80000003)
        assert c.wait_closed()

    def bad_option_magic(c):
        c.greeting()
        c.send_client_flags()
        c.send_option(h.OPT_GO, b"\0" * 6, magic=0x1122334455667788)
        assert c.wait_closed()

    def oversized_option(c):
        c.greeting()
        c.send_client_flags()
        c.send_option(h.OPT_GO, length=0xFFFFFFFF)
        assert c.wait_closed()

    def unknown_options_then_go(c):
        c.greeting()
        c.send_client_flags()
        for option, data in ((99, b"whatever"), (5, b""), (0xFFFFFFFF, b"")):
            c.send_option(option, data)
            got, kind, _ = c.option_reply()
            assert (got, kind) == (option, h.REP_ERR_UNSUP), (got, hex(kind))
        kind, items = c.go()
        assert kind == h.REP_ACK
        assert h.INFO_EXPORT in items

    def invalid_info_requests(c):
        c.greeting()
        c.send_client_flags()
        bad = [
            b"\0\0",                                   # shorter than 6 bytes
            struct.pack(">I", 50) + b"ab" + b"\0\0",   # name longer than the data
            struct.pack(">I", 0) + struct.pack(">H", 3) + b"\0\0",  # 3 items, 1 sent
            struct.pack(">I", 0) + struct.pack(">H", 0) + b"x",     # trailing byte
        ]
        for data in bad:
            for option in (h.OPT_INFO, h.OPT_GO):
                c.send_option(option, data)
                got, kind, _ = c.option_reply()
                assert (got, kind) == (option, h.REP_ERR_INVALID), hex(kind)
        c.send_option(h.OPT_LIST, b"data")
        assert c.option_reply()[1] == h.REP_ERR_INVALID
        kind, _ = c.go()
        assert kind == h.REP_ACK

    def unknown_export_then_right_one(c):
        c.greeting()
        c.send_client_flags()
        assert c.go(b"no-such-export")[0] == h.REP_ERR_UNKNOWN
        assert c.go(b"no-such-export", option=h.OPT_INFO)[0] == h.REP_ERR_UNKNOWN
        kind, items = c.go(b"hostile", infos=(h.INFO_BLOCK_SIZE, h.INFO_NAME, 77),
                           option=h.OPT_INFO)
        assert kind == h.REP_ACK
        minimum, preferred, maximum = struct.unpack(">III", items[h.INFO_BLOCK_SIZE])
        assert (minimum, maximum) == (1, h.MAX_PAYLOAD) and preferred == 4096
        assert items[h.INFO_NAME] == b"hostile"
        kind, items = c.go(b"hostile")
        assert kind == h.REP_ACK
        size, flags = struct.unpack(">QH", items[h.INFO_EXPORT])
        assert flags == (h.FLAG_HAS_FLAGS | h.FLAG_READ_ONLY | h.FLAG_SEND_FLUSH |
                         h.FLAG_SEND_FUA | h.FLAG_CAN_MULTI_CONN | h.FLAG_SEND_CACHE), hex(flags)

    def list_exports(c):
        c.greeting()
        c.send_client_flags()
        c.send_option(h.OPT_LIST)
        _, kind, data = c.option_reply()
        assert kind == h.REP_SERVER
        assert data == struct.pack(">I", 7) + b"hostile"
        assert c.option_reply()[1] == h.REP_ACK

    def export_name_unknown(c):
        c.greeting()
        c.send_client_flags()
        c.send_option(h.OPT_EXPORT_NAME, b"nope")
        assert c.wait_closed()

    def export_name_with_and_without_zeroes(c):
        for flags, tail in ((3, 0), (1, 124)):
            with h.RawClient(c.address) as k:
                k.greeting()
                k.send_client_flags(flags)
                k.send_option(h.OPT_EXPORT_NAME, b"hostile")
                size, tflags = struct.unpack(">QH", k.recv_exact(10))
                assert k.recv_exact(tail) == bytes(tail)
                assert tflags & h.FLAG_READ_ONLY
                error, data = k.read(0, 512)
                assert error == 0 and data == c.data[:512]

    def abort(c):
        c.greeting()
        c.send_client_flags()
        c.send_option(h.OPT_ABORT)
        assert c.option_reply()[1] == h.REP_ACK
        assert c.wait_closed()

    def drop_in_greeting(c):
        c.recv_exact(5)

    def drop_after_half_the_flags(c):
        c.greeting()
        c.send(b"\0\0")

    def drop_mid_option_header(c):
        c.greeting()
        c.send_client_flags()
        c.send(struct.pack(">Q", h.OPTION_MAGIC) + b"\0\0")

    def drop_mid_option_data(c):
        c.greeting()
        c.send_client_flags()
        c.send(struct.pack(">QII", h.OPTION_MAGIC, h.OPT_GO, 1000) + b"\0" * 10)

    def garbage_instead_of_anything(c):
        c.send(os.urandom(4096))
        c.wait_closed()

    def structured_reply_with_data(c):
        c.greeting()
        c.send_client_flags()
        c.send_option(h.OPT_STRUCTURED_REPLY, b"x")
        assert c.option_reply()[1] == h.REP_ERR_INVALID
        kind, _ = c.go()
        assert kind == h.REP_ACK

    def meta_context_absurd_lengths(c):
        c.greeting()
        c.send_client_flags()
        c.send_option(h.OPT_STRUCTURED_REPLY)
        assert c.option_reply()[1] == h.REP_ACK
        query = b"base:allocation"
        good = struct.pack(">I", len(query)) + query
        bad = [
            b"\0" * 7,                                                  # too short
            struct.pack(">II", 0xFFFFFFFF, 1) + good,                   # name length
            struct.pack(">II", 0, 0xFFFFFFFF) + good,                   # query count
            struct.pack(">III", 0, 1, 0xFFFFFFFF) + query,              # query length
            struct.pack(">II", 0, 2) + good,                            # one query short
            struct.pack(">II", 0, 1) + good + b"tail",                  # trailing bytes
            struct.pack(">III", 0, 1, 5000) + b"x" * 5000,              # query too long
            struct.pack(">I", 5000) + b"n" * 5000 + struct.pack(">I", 0),  # name too long
        ]
        for option in (h.OPT_LIST_META_CONTEXT, h.OPT_SET_META_CONTEXT):
            for data in bad:
                c.send_option(option, data)
                got, kind, _ = c.option_reply()
                assert (got, kind) == (option, h.REP_ERR_INVALID), (option, data[:12], hex(kind))
        # Many queries, all within the option limit: one context, once.
        many = struct.pack(">II", 0, 3000) + good * 3000
        kind, found = c.meta_context_raw(h.OPT_SET_META_CONTEXT, many)
        assert (kind, found) == (h.REP_ACK, [(1, query)]), (hex(kind), found)
        kind, _ = c.go()
        assert kind == h.REP_ACK

    return [(f.__name__, f) for f in (
        unknown_client_flags, bad_option_magic, oversized_option,
        unknown_options_then_go, invalid_info_requests, unknown_export_then_right_one,
        list_exports, export_name_unknown, export_name_with_and_without_zeroes, abort,
        drop_in_greeting, drop_after_half_the_flags, drop_mid_option_header,
        drop_mid_option_data, garbage_instead_of_anything, structured_reply_with_data,
        meta_context_absurd_lengths)]


def transmission_cases():
    """(name, function(client) -> None) run after a successful handshake."""

    def read_out_of_range(c):
        size = c.size
        for offset, length in ((size, 1), (size - 511, 512), (2 ** 64 - 512, 1024),
                               (2 ** 63, 1)):
            assert c.read(offset, length)[0] == h.EINVAL, (offset, length)
        assert c.read(size - 7, 7) == (0, c.data[-7:])
        assert c.read(size, 0) == (0, b"")

    def write_to_read_only(c):
        # The payload is consumed: the next request is read correctly.
        assert c.write(0, b"\xff" * 4096) == h.EPERM
        assert c.write(c.size + 512, b"x") == h.EPERM
        assert c.read(0, 4096) == (0, c.data[:4096])

    def unknown_commands_and_flags(c):
        # Commands a read-only export without negotiated contexts refuses,
        # with the error the protocol names; the connection goes on.
        for kind, error in ((h.CMD_TRIM, h.EPERM), (h.CMD_WRITE_ZEROES, h.EPERM),
                            (h.CMD_BLOCK_STATUS, h.EINVAL), (99, h.EINVAL),
                            (0xFFFF, h.EINVAL)):
            c.request(kind, 0, 512, handle=kind)
            assert c.reply() == (error, kind), kind
        c.request(h.CMD_CACHE, 0, 512, handle=5)
        assert c.reply() == (0, 5)
        assert c.read(0, 512, flags=h.CMD_FLAG_FUA) == (0, c.data[:512])
        for flags in (h.CMD_FLAG_DF, h.CMD_FLAG_NO_HOLE, 0x8000):
            assert c.read(0, 512, flags=flags)[0] == h.EINVAL, flags
        c.request(h.CMD_FLUSH, 0, 512, handle=3)
        assert c.reply() == (h.EINVAL, 3)
        c.request(h.CMD_FLUSH, 0, 0, handle=4, flags=h.CMD_FLAG_REQ_ONE)
        assert c.reply() == (h.EINVAL, 4)
        assert c.flush() == 0
        assert c.read(123, 4567) == (0, c.data[123:123 + 4567])

    def read_longer_than_the_limit(c):
        # Refused, and the connection stays usable.
        c.request(h.CMD_READ, 0, h.MAX_PAYLOAD + 1, handle=5)
        assert c.reply() == (h.EINVAL, 5)
        assert c.read(0, 512) == (0, c.data[:512])

    def write_longer_than_the_limit(c):
        # Its payload is read and dropped before the refusal.
        c.request(h.CMD_WRITE, 0, h.MAX_PAYLOAD + 512, handle=6, payload=bytes(h.MAX_PAYLOAD + 512))
        assert c.reply() == (h.EINVAL, 6)
        assert c.read(0, 512) == (0, c.data[:512])

    def bad_request_magic(c):
        c.request(h.CMD_READ, 0, 512, magic=0x25609514)
        assert c.wait_closed()

    def truncated_request(c):
        c.send(struct.pack(">IHH", h.REQUEST_MAGIC, 0, h.CMD_READ) + b"\0" * 6)

    def drop_mid_write_payload(c):
        c.request(h.CMD_WRITE, 0, 65536, payload=b"\0" * 1000)

    def drop_with_replies_unread(c):
        # 200 MiB of replies asked for at once, none read.
        c.send(b"".join(struct.pack(">IHHQQI", h.REQUEST_MAGIC, 0, h.CMD_READ, handle, 0,
                                    1 << 20) for handle in range(200)))

    def pipelined_reads(c):
        wanted = []
        batch = b""
        for handle in range(1, 101):
            offset = (handle * 7919) % (c.size - 5000)
            length = 1 + (handle * 37) % 5000
            wanted.append((handle, offset, length))
            batch += struct.pack(">IHHQQI", h.REQUEST_MAGIC, 0, h.CMD_READ, handle,
                                 offset, length)
        c.send(batch)
        got = c.read_replies({handle: length for handle, _, length in wanted})
        for handle, offset, length in wanted:
            assert got[handle] == (0, c.data[offset:offset + length]), handle

    def disconnect_request(c):
        c.disconnect()
        assert c.wait_closed()

    return [(f.__name__, f) for f in (
        read_out_of_range, write_to_read_only, unknown_commands_and_flags,
        read_longer_than_the_limit, write_longer_than_the_limit, bad_request_magic,
        truncated_request, drop_mid_write_payload, drop_with_replies_unread,
        pipelined_reads, disconnect_request)]


def structured_cases():
    """(name, function(client) -> None) run after a structured handshake
    that selected base:allocation."""

    def block_status_absurd_ranges(c):
        for offset, length in ((0, 0xFFFFFFFF), (2 ** 64 - 1024, 2048), (c.size, 1),
                               (2 ** 63, 512), (0, 0)):
            assert c.block_status(offset, length)[0] == h.EINVAL, (offset, length)
        error, extents = c.block_status(0, 1, flags=h.CMD_FLAG_REQ_ONE)
        assert (error, len(extents)) == (0, 1) and extents[0][0] == 1, extents
        error, extents = c.block_status(0, c.size)
        assert error == 0 and sum(e[0] for e in extents) == c.size, extents

    def structured_refusals(c):
        for offset, length, flags in ((c.size, 1, 0), (0, 512, 0x8000),
                                      (0, 512, h.CMD_FLAG_REQ_ONE)):
            error, _, kinds = c.structured_read(offset, length, flags=flags)
            assert (error, kinds) == (h.EINVAL, [h.REPLY_TYPE_ERROR]), (offset, flags, kinds)
        error, _, kinds = c.structured_read(0, h.MAX_PAYLOAD + 1)
        assert (error, kinds) == (h.EOVERFLOW, [h.REPLY_TYPE_ERROR]), (error, kinds)
        assert c.structured_read(0, 512)[0] == 0

    def pipelined_mixed_requests(c):
        # Reads and block status queries at once; every reply is whole and
        # belongs to its cookie, in whatever order they come.
        batch = b""
        wanted = {}
        for handle in range(1, 61):
            offset = (handle * 104729) % (c.size - 70000)
            length = 1 + (handle * 7919) % 65536
            kind = h.CMD_READ if handle % 3 else h.CMD_BLOCK_STATUS
            wanted[handle] = (kind, offset, length)
            batch += struct.pack(">IHHQQI", h.REQUEST_MAGIC, 0, kind, handle, offset, length)
        c.send(batch)
        data = {}
        done = set()
        while len(done) < len(wanted):
            flags, kind, handle, payload = c.chunk()
            assert handle in wanted and handle not in done, handle
            if kind == h.REPLY_TYPE_OFFSET_DATA:
                at = struct.unpack(">Q", payload[:8])[0]
                data.setdefault(handle, {})[at] = payload[8:]
            elif kind == h.REPLY_TYPE_OFFSET_HOLE:
                at, size = struct.unpack(">QI", payload)
                data.setdefault(handle, {})[at] = bytes(size)
            else:
                assert kind in (h.REPLY_TYPE_BLOCK_STATUS, h.REPLY_TYPE_NONE), kind
            if flags & h.REPLY_FLAG_DONE:
                done.add(handle)
        for handle, (kind, offset, length) in wanted.items():
            if kind == h.CMD_READ:
                pieces = data[handle]
                got = b"".join(pieces[at] for at in sorted(pieces))
                assert got == c.data[offset:offset + length], handle

    def block_status_flood_unread(c):
        c.send(b"".join(struct.pack(">IHHQQI", h.REQUEST_MAGIC, 0, h.CMD_BLOCK_STATUS, i, 0,
                                    c.size) for i in range(5000)))

    return [(f.__name__, f) for f in (
        block_status_absurd_ranges, structured_refusals, pipelined_mixed_requests,
        block_status_flood_unread)]


class HostileClients(h.ServeTestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="serve-hostile-")
        source = os.path.join(cls.shared, "source.raw")
        cls.data = h.make_source(source, 8192, seed=21)
        cls.image = os.path.join(cls.shared, "source.img")
        h.dskpak(source, cls.image, 16, 16, 32)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.server = self.serve(self.image, "--export-name", "hostile")

    def client(self):
        c = h.RawClient(self.server.address, timeout=20)
        c.address = self.server.address
        c.data = self.data
        return c

    def assert_still_serving(self):
        self.assertTrue(self.server.alive(), self.server.stderr_text())
        with self.client() as c:
            size, _ = c.handshake(b"hostile")
            self.assertEqual(size, len(self.data))
            self.assertEqual(c.read(4096, 4096), (0, self.data[4096:8192]))
            c.disconnect()

    def run_cases(self, cases, after_handshake):
        for name, case in cases:
            with self.subTest(case=name):
                with self.client() as c:
                    if after_handshake == "structured":
                        c.size, _, _ = c.structured_handshake()
                    elif after_handshake:
                        c.size, _ = c.handshake(b"hostile")
                    case(c)
                self.assert_still_serving()
        self.stop_clean(self.server)

    def test_handshake_table(self):
        self.run_cases(handshake_cases(), after_handshake=False)
        err = self.server.stderr_text()
        for words in ("unknown handshake flags", "option magic", "more data than",
                      "export that does not exist", "during the handshake"):
            self.assertIn(words, err)

    def test_transmission_table(self):
        self.run_cases(transmission_cases(), after_handshake=True)
        err = self.server.stderr_text()
        for words in ("exceeds the limit", "request magic", "in the middle of a request"):
            self.assertIn(words, err)

    def test_structured_table(self):
        self.run_cases(structured_cases(), after_handshake="structured")

    def test_a_client_that_never_reads_does_not_stall_others(self):
        # One client floods read requests and reads nothing back; others are
        # served meanwhile and the server's backlog stays bounded.
        hog = self.client()
        hog.handshake(b"hostile")
        request = struct.pack(">IHHQQI", h.REQUEST_MAGIC, 0, h.CMD_READ, 1, 0,
                              len(self.data))
        hog.sock.setblocking(False)
        sent = 0
        try:
            for _ in range(400):
                sent += hog.sock.send(request)
        except BlockingIOError:
            pass
        self.assertGreater(sent, 0)
        for _ in range(3):
            self.assert_still_serving()
        hog.close()
        self.assert_still_serving()
        self.stop_clean(self.server)


class DescriptorExhaustion(h.ServeTestCase):
    def test_clients_beyond_the_descriptor_limit_wait_their_turn(self):
        source = self.path("d.raw")
        data = h.make_source(source, 2048, seed=8)
        image = self.path("d.img")
        h.dskpak(source, image, 8, 8, 32)
        # Fewer than ten descriptors are left for clients; the rest queue
        # (no more than the listen queue holds, so every connect succeeds).
        server = self.serve(image, max_files=16)
        clients = []
        try:
            for _ in range(16):
                clients.append(h.RawClient(server.address, timeout=30))
            served = []
            for c in clients[:5]:
                c.handshake()
                served.append(c)
            for c in served:
                c.disconnect()
                self.assertTrue(c.wait_closed())
                c.close()
            for c in clients[5:]:
                c.handshake()
                self.assertEqual(c.read(512, 512), (0, data[512:1024]))
                c.disconnect()
                self.assertTrue(c.wait_closed())
                c.close()
        finally:
            for c in clients:
                c.close()
        err = self.stop_clean(server)
        self.assertIn("accept failed", err)
        # Paused, not retried on every poll.
        self.assertLess(err.count("accept failed"), 20)


class BlockSizeInformation(h.ServeTestCase):
    def test_preferred_size_is_a_power_of_two_covering_a_block(self):
        if not h.have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        source = self.path("b.raw")
        data = h.make_source(source, 4096, seed=12)
        for block, preferred in ((1, 512), (3, 2048), (8, 4096), (2047, 1 << 20)):
            with self.subTest(block=block):
                image = self.path("b%d.img" % block)
                h.pack_diff(source, image, None, 8, 16, 32, block=block)
                server = self.serve(image)
                with h.RawClient(server.address) as c:
                    c.greeting()
                    c.send_client_flags()
                    kind, items = c.go(infos=(h.INFO_BLOCK_SIZE,))
                    self.assertEqual(kind, h.REP_ACK)
                    size, _ = struct.unpack(">QH", items[h.INFO_EXPORT])
                    # The geometry's bytes, whatever the block size.
                    self.assertEqual(size, 8 * 16 * 32 * h.SECTOR)
                    self.assertEqual(struct.unpack(">III", items[h.INFO_BLOCK_SIZE]),
                                     (1, preferred, h.MAX_PAYLOAD))
                    self.assertEqual(c.read(1000, 3000), (0, data[1000:4000]))
                self.stop_clean(server)


class WritableHostile(h.ServeTestCase):
    def setUp(self):
        super().setUp()
        if not h.have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        source = self.path("w.raw")
        self.data = h.make_source(source, 2048, seed=4)
        self.image = self.path("w.img")
        h.pack_diff(source, self.image, None, 8, 8, 32, flags=h.FLAG_WRITABLE)

    def test_write_errors_keep_the_connection(self):
        server = self.serve(self.image, "--writable")
        with h.RawClient(server.address) as c:
            size, flags = c.handshake()
            self.assertFalse(flags & h.FLAG_READ_ONLY)
            for offset, length in ((size, 1), (size - 100, 101), (2 ** 64 - 1, 2)):
                self.assertEqual(c.write(offset, b"z" * length), h.ENOSPC)
            self.assertEqual(c.write(0, b"abc", flags=h.CMD_FLAG_DF), h.EINVAL)
            self.assertEqual(c.write(0, b"abc", flags=h.CMD_FLAG_FUA), 0)
            self.assertEqual(c.write(size - 3, b"end"), 0)
            self.assertEqual(c.write(0, b""), 0)
            self.assertEqual(c.read(size - 4, 4), (0, self.data[-4:-3] + b"end"))
            self.assertEqual(c.read(0, 3), (0, b"abc"))
            self.assertEqual(c.flush(), 0)
            c.disconnect()
        self.stop_clean(server)


class ConnectionLimits(h.ServeTestCase):
    def setUp(self):
        super().setUp()
        source = self.path("l.raw")
        self.data = h.make_source(source, 4096, seed=15)
        self.image = self.path("l.img")
        h.dskpak(source, self.image, 8, 16, 32)

    def test_at_the_limit_a_handshake_makes_room_and_sessions_stay(self):
        # Established sessions, however idle, keep their place: a newcomer
        # at the limit is refused.  A client still in its handshake is the
        # one that goes for a newcomer.
        server = self.serve(self.image, "--max-connections", "2")
        first, second = h.RawClient(server.address), h.RawClient(server.address)
        try:
            first.handshake()
            second.handshake()
            self.assertEqual(second.read(0, 512), (0, self.data[:512]))
            with h.RawClient(server.address) as third:
                self.assertTrue(third.wait_closed())
            second.disconnect()
            self.assertTrue(second.wait_closed())
            second.close()
            # The freed place goes to a client that stops in its handshake,
            # which then makes room for the next.
            slow = h.RawClient(server.address)
            slow.greeting()
            with h.RawClient(server.address) as fourth:
                fourth.handshake()
                self.assertEqual(fourth.read(512, 512), (0, self.data[512:1024]))
                self.assertTrue(slow.wait_closed())
                self.assertEqual(first.read(1024, 512), (0, self.data[1024:1536]))
                fourth.disconnect()
            slow.close()
        finally:
            first.close()
            second.close()
        err = self.stop_clean(server)
        self.assertIn("connections are in use", err)
        self.assertEqual(err.count("to make room"), 1, err)

    def test_when_every_connection_is_busy_a_newcomer_is_told_at_once(self):
        # Two clients with replies queued that they do not read: neither is
        # idle, so a third is closed at once instead of waiting unanswered.
        server = self.serve(self.image, "--max-connections", "2")
        hogs = [h.RawClient(server.address) for _ in range(2)]
        try:
            for hog in hogs:
                hog.handshake()
                hog.send(b"".join(struct.pack(">IHHQQI", h.REQUEST_MAGIC, 0, h.CMD_READ, i, 0,
                                              len(self.data)) for i in range(64)))
            refused = False
            for _ in range(100):  # until the server has the hogs' replies queued
                with h.RawClient(server.address, timeout=30) as c:
                    try:
                        c.greeting()
                        continue
                    except (h.ClosedError, ConnectionResetError):
                        refused = True
                        break
            self.assertTrue(refused)
        finally:
            for hog in hogs:
                hog.close()
        self.assertIn("connections are in use", self.stop_clean(server))

    def test_idle_timeout(self):
        server = self.serve(self.image, "--idle-timeout", "1")
        with h.RawClient(server.address) as c:
            c.handshake()
            self.assertEqual(c.read(0, 512), (0, self.data[:512]))
            self.assertTrue(c.wait_closed())
        self.assertIn("idle for 1 s", self.stop_clean(server))


class LibraryFailures(h.ServeTestCase):
    def test_failed_reads_are_eio_and_the_connection_stays(self):
        # A block whose stored form does not inflate: reads of it fail with
        # EIO, the rest of the disk reads, and the connection stays.
        raw = self.path("p.raw")
        data = h.make_source(raw, 2048, seed=6)
        image = self.path("p.img")
        h.dskpak(raw, image, 8, 8, 32)
        broken = 200  # in the repetitive text: stored compressed
        offset, length = imagefile.Image(image).entries[broken]
        self.assertLess(length, 4096)
        with open(image, "r+b") as f:
            f.seek(offset)
            f.write(b"\xff" * length)
        server = self.serve(image)
        with h.RawClient(server.address) as c:
            c.handshake()
            first = broken * 4096
            self.assertEqual(c.read(first, 512)[0], h.EIO)
            self.assertEqual(c.read(0, 4096), (0, data[:4096]))
            self.assertEqual(c.read(first - 96, 4096)[0], h.EIO)
            self.assertEqual(c.read(first + 4096, 512), (0, data[first + 4096:first + 4608]))
            c.disconnect()
        err = self.stop_clean(server)
        self.assertIn("failed at sector %d" % (broken * 8), err)


if __name__ == "__main__":
    unittest.main()
