"""dsktool serve under many hostile clients at once, one table of scenarios.

Each row starts a server at the default memory budget (or, where it says
so, the least) on a Unix-domain socket (or, where it says so, on
127.0.0.1), connects a legitimate client, and runs the hostile clients while
the legitimate one keeps reading 4 KiB and 8 MiB.  Every row records the
server's peak memory, the legitimate client's worst wait for each read and
the server's descriptors before and after; and it must hold that the
memory stays below 1 GiB, that the legitimate client is always served, and
that once the hostile clients are gone the descriptors are back where they
were.  The table is printed at the end of the run.

Every wait is bounded; nothing here waits on a sleep.
"""

import os
import resource
import selectors
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time
import multiprocessing
import unittest

import test_serve as h


def setUpModule():
    h.skip_all_unless_dsktool()


GIB = 1 << 30
MIB = 1 << 20
# The issue of a client being served within a second holds on a quiet
# machine; the bound asserted leaves room for a busy one (the suite runs
# beside other work, and under the sanitizers), and the table shows the
# measured value.
LATENCY_BOUND = 10.0
# Peak memory bound; a sanitized server carries its shadow memory and
# quarantine on top of what it holds.
RSS_BOUND = 1 * GIB
SANITIZED_RSS_BOUND = 4 * GIB


def server_fds(server):
    return len(os.listdir("/proc/%d/fd" % server.proc.pid))


def peak_rss(server):
    with open("/proc/%d/status" % server.proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def sanitized(server):
    with open("/proc/%d/maps" % server.proc.pid) as f:
        return any("libasan" in line or "libtsan" in line for line in f)


def read_request(handle, offset, length):
    return struct.pack(">IHHQQI", h.REQUEST_MAGIC, 0, h.CMD_READ, handle, offset, length)


def flood(clients, data, stall_seconds=1.0, limit_seconds=120):
    """Sends `data` on every client's socket at once, as far as the server
    takes it: until all is sent, or no socket has had room for
    `stall_seconds` (the server reads none of them any more)."""
    selector = selectors.DefaultSelector()
    sent = {}
    for c in clients:
        c.sock.setblocking(False)
        selector.register(c.sock, selectors.EVENT_WRITE, c)
        sent[c] = 0
    deadline = time.monotonic() + limit_seconds
    try:
        while sent and time.monotonic() < deadline:
            ready = selector.select(timeout=stall_seconds)
            if not ready:
                break
            for key, _ in ready:
                c = key.data
                try:
                    sent[c] += c.sock.send(data[sent[c]:sent[c] + 256 * 1024])
                except BlockingIOError:
                    continue
                except ConnectionError:
                    sent[c] = len(data)
                if sent[c] >= len(data):
                    selector.unregister(c.sock)
                    del sent[c]
    finally:
        selector.close()
        for c in clients:
            c.sock.settimeout(60)


def connect_all(address, count, handshake="plain"):
    """`count` clients, each through its handshake ("plain", "structured",
    "greeting" for one that stops after the greeting); a client the server
    turns away is left out."""
    clients = []
    for _ in range(count):
        try:
            c = h.RawClient(address, timeout=60)
        except OSError:
            continue
        try:
            if handshake == "plain":
                c.handshake()
            elif handshake == "structured":
                c.structured_handshake(contexts=())
            else:
                c.greeting()
                c.send_client_flags()
            clients.append(c)
        except (h.ClosedError, ConnectionError, AssertionError):
            c.close()
    return clients


def close_all(clients):
    for c in clients:
        c.close()


def probe_once(client, data, worst, round_):
    """One 4 KiB and one 8 MiB read; the waits go into `worst`."""
    for length in (4096, 8 * MIB):
        offset = (round_ * 4096) % (len(data) - length)
        start = time.monotonic()
        error, got = client.read(offset, length)
        worst[length] = max(worst[length], time.monotonic() - start)
        if error != 0 or got != data[offset:offset + length]:
            raise AssertionError("the legitimate read of %d bytes came back wrong" % length)


def probe_until_told(address, data, results, ready, stop, leave):
    """The legitimate client, in a process of its own (its waits are not
    the test's own threads taking turns): reads until `stop` is set, one
    round more after it, sends back its worst waits or its failure, and
    disconnects once `leave` is set."""
    worst = {4096: 0.0, 8 * MIB: 0.0}
    try:
        with h.RawClient(address, timeout=120) as client:
            client.handshake()
            probe_once(client, data, {4096: 0.0, 8 * MIB: 0.0}, 0)
            ready.set()
            round_ = 0
            while True:
                last = stop.is_set()
                probe_once(client, data, worst, round_)
                round_ += 1
                if last:
                    break
                stop.wait(0.05)  # pacing, not synchronisation
            results.send(("ok", worst))
            leave.wait(300)
            client.disconnect()
    except Exception as e:
        results.send(("failed", repr(e)))


class Prober:
    """Starts the legitimate client and returns once it is connected and
    has read once; finish() stops its reading and returns its worst waits
    by read length; close() disconnects it."""

    def __init__(self, address, data):
        self.receive, send = multiprocessing.Pipe(duplex=False)
        self.stop = multiprocessing.Event()
        ready = multiprocessing.Event()
        self.leave = multiprocessing.Event()
        self.process = multiprocessing.Process(
            target=probe_until_told,
            args=(address, data[:16 * MIB], send, ready, self.stop, self.leave),
            daemon=True)
        self.process.start()
        if not ready.wait(120):
            self.process.kill()
            raise AssertionError("the legitimate client could not connect")

    def finish(self):
        self.stop.set()
        if not self.receive.poll(300):
            self.process.kill()
            raise AssertionError("the legitimate client did not finish")
        status, value = self.receive.recv()
        if status != "ok":
            raise AssertionError("the legitimate client failed: " + value)
        return value

    def close(self):
        self.leave.set()
        self.process.join(timeout=60)


# --- the hostile scenarios: each gets the server process and the size
# of the export, runs its clients, and returns them (still open) together
# with anything to check once the prober has measured.

def large_write_beside_idle(idle):
    def scenario(server, size):
        address = server.address
        idlers = connect_all(address, idle)
        assert len(idlers) == idle, len(idlers)
        with h.RawClient(address, timeout=120) as writer:
            writer.handshake()
            payload = b"\x5a" * (32 * MIB)
            assert writer.write(size - len(payload), payload) == 0
            assert writer.read(size - 4096, 4096) == (0, b"\x5a" * 4096)
            writer.disconnect()
        for c in idlers:  # every idle session is still served
            assert c.read(0, 512)[0] == 0
        return idlers
    return scenario


def abandoned_writes(server, size):
    # Each sends the header of a 32 MiB write and part of its data, and
    # closes: with FIN, not a reset.
    before = server_fds(server)
    clients = connect_all(server.address, 128)
    header = struct.pack(">IHHQQI", h.REQUEST_MAGIC, 0, h.CMD_WRITE, 1, 0, 32 * MIB)
    flood(clients, header + b"\0" * MIB)
    for c in clients:
        c.sock.shutdown(socket.SHUT_WR)
        c.close()
    # Every place comes back: a full set of newcomers is served.
    assert h.wait_for(lambda: server_fds(server) == before, seconds=60)
    newcomers = connect_all(server.address, 120)
    assert len(newcomers) == 120, len(newcomers)
    for c in newcomers:
        assert c.read(0, 512)[0] == 0
    return newcomers


def info_option(items=32765):
    data = struct.pack(">IH", 0, items) + struct.pack(">H", h.INFO_BLOCK_SIZE) * items
    return struct.pack(">QII", h.OPTION_MAGIC, h.OPT_INFO, len(data)) + data


def info_floods_together(server, size):
    clients = connect_all(server.address, 128, handshake="greeting")
    flood(clients, info_option() * 64)  # 4 MiB each, no reply read
    return clients


def info_floods_one_after_another(server, size):
    clients = []
    options = info_option() * 64
    for _ in range(128):
        clients += connect_all(server.address, 1, handshake="greeting")
        flood(clients[-1:], options)
    return clients


def refused_read_floods(count):
    def scenario(server, size):
        clients = connect_all(server.address, count, handshake="structured")
        assert len(clients) == count, len(clients)
        # Reads past the end: each is refused with an error chunk, and no
        # reply is read.
        flood(clients, b"".join(read_request(i, size, 512) for i in range(40000)))
        return clients
    return scenario


def half_closed_floods(server, size):
    # Refused-read floods whose clients then close their sending side and
    # never read: the server gives up on them by itself, their clients
    # still connected.
    before = server_fds(server)
    clients = connect_all(server.address, 128, handshake="structured")
    flood(clients, b"".join(read_request(i, size, 512) for i in range(40000)))
    for c in clients:
        c.sock.shutdown(socket.SHUT_WR)
    assert h.wait_for(lambda: server_fds(server) == before, seconds=120)
    return clients


def info_floods_past_the_handshake_timeout(server, size):
    # INFO floods that never read and never finish the handshake: timed
    # out, and then, as their replies do not drain, dropped.
    before = server_fds(server)
    clients = connect_all(server.address, 128, handshake="greeting")
    flood(clients, info_option(items=16) * 200000)
    assert h.wait_for(lambda: server_fds(server) == before, seconds=120)
    return clients


def idle_sessions_and_a_newcomer(server, size):
    # With the prober, 200 idle sessions fill the 201 places: a newcomer is
    # turned away at once, and every session stays.
    clients = connect_all(server.address, 200)
    assert len(clients) == 200, len(clients)
    with h.RawClient(server.address, timeout=60) as newcomer:
        assert newcomer.wait_closed()
    for c in clients:
        assert c.read(512, 512)[0] == 0
    return clients


ROWS = [
    ("32 MiB write beside 16 idle", (), large_write_beside_idle(16)),
    ("32 MiB write beside 100 idle", ("--max-connections", "200"), large_write_beside_idle(100)),
    ("32 MiB write beside 500 idle", ("--max-connections", "600"), large_write_beside_idle(500)),
    ("128 abandon a 32 MiB write (FIN)", (), abandoned_writes),
    ("128 abandon a 32 MiB write (FIN, TCP)", ("--listen", "127.0.0.1:0"), abandoned_writes),
    ("128 INFO floods together", ("--max-connections", "256"), info_floods_together),
    ("128 INFO floods one after another", ("--max-connections", "256"),
     info_floods_one_after_another),
    ("128 refused-read floods", ("--max-connections", "256"), refused_read_floods(128)),
    ("400 refused-read floods", ("--max-connections", "512"), refused_read_floods(400)),
    # The legitimate client's 8 MiB read is streamed: it holds a quarter of
    # the least budget while the floods' refusals hold half of it.
    ("128 refused-read floods, least budget", ("--max-connections", "256", "--memory-budget", "18"),
     refused_read_floods(128)),
    # The server gives up on these by itself, once they make no progress
    # for --stall-timeout seconds.
    ("128 refused-read floods, half-closed", ("--max-connections", "256", "--stall-timeout", "1"),
     half_closed_floods),
    ("128 INFO floods past --handshake-timeout",
     ("--max-connections", "256", "--handshake-timeout", "1", "--stall-timeout", "1"),
     info_floods_past_the_handshake_timeout),
    ("200 idle sessions + newcomer at the limit", ("--max-connections", "201"),
     idle_sessions_and_a_newcomer),
]


class HostileScenarioTable(h.ServeTestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.saved_limit = (soft, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        cls.shared = tempfile.mkdtemp(prefix="serve-abuse-")
        cls.results = []

    @classmethod
    def tearDownClass(cls):
        resource.setrlimit(resource.RLIMIT_NOFILE, cls.saved_limit)
        shutil.rmtree(cls.shared, ignore_errors=True)
        if cls.results:
            lines = ["", "%-44s %10s %10s %10s %12s" % (
                "scenario", "peak RSS", "4 KiB wait", "8 MiB wait", "fds before/after")]
            for name, rss, small, large, before, after in cls.results:
                lines.append("%-44s %6d MiB %8.3f s %8.3f s %8d/%d" % (
                    name, rss // MIB, small, large, before, after))
            print("\n".join(lines), file=sys.stderr, flush=True)

    def setUp(self):
        super().setUp()
        if not h.have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        # A 64 MiB writable image: 128 x 16 x 64 sectors, the first 16 MiB
        # holding data and the rest held by no block (zeros).
        source = self.path("disk.raw")
        self.data = h.make_source(source, 32768, seed=23) + bytes(48 * MIB)
        self.image = self.path("disk.img")
        h.pack_diff(source, self.image, None, 128, 16, 64, flags=h.FLAG_WRITABLE)

    def run_row(self, name, extra, scenario):
        server = self.serve(self.image, "--writable", "--deflate", "libdeflate:1", *extra,
                            unix="--listen" not in extra)
        try:
            self.measure_row(name, server, scenario)
        finally:
            if server.alive():
                server.stop(signal.SIGKILL)

    def measure_row(self, name, server, scenario):
        prober = Prober(server.address, self.data)
        try:
            before = server_fds(server)
            clients = []
            try:
                clients = scenario(server, len(self.data))
                self.assertTrue(server.alive(), server.stderr_text())
            finally:
                worst = prober.finish()
                close_all(clients)
            # Once the hostile clients are gone, so are their descriptors.
            self.assertTrue(h.wait_for(lambda: server_fds(server) == before, seconds=60),
                            (server_fds(server), before))
            after = server_fds(server)
        finally:
            prober.close()
        rss = peak_rss(server)
        bound = SANITIZED_RSS_BOUND if sanitized(server) else RSS_BOUND
        self.stop_clean(server)
        self.results.append((name, rss, worst[4096], worst[8 * MIB], before, after))
        self.assertLess(rss, bound)
        self.assertLess(worst[4096], LATENCY_BOUND)
        self.assertLess(worst[8 * MIB], LATENCY_BOUND)

    def test_hostile_scenarios(self):
        for name, extra, scenario in ROWS:
            with self.subTest(scenario=name):
                self.run_row(name, extra, scenario)


if __name__ == "__main__":
    unittest.main()
