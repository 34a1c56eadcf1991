#!/usr/bin/env python3
"""The limits of dsktool serve under hostile clients, measured on this
machine (called by serve_bench.sh):

  - peak memory of the server (VmHWM) while 128 clients ask for 32 MiB
    reads and never read a reply;
  - peak memory while 128 clients send 32 MiB writes to a read-only export;
  - how long a legitimate client waits for its first 4 KiB while 145 idle
    connections and 128 slow handshakes are open.

    serve_limits.py DSKTOOL IMAGE

Unix-domain sockets only; every loop is bounded.
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

INIT_MAGIC = 0x4E42444D41474943
OPTION_MAGIC = 0x49484156454F5054
REQUEST_MAGIC = 0x25609513
MAX_PAYLOAD = 32 << 20


def start_server(dsktool, image, sock, *extra):
    proc = subprocess.Popen([dsktool, "-q", "serve", image, "--unix", sock, *extra],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        if os.path.exists(sock):
            return proc
        time.sleep(0.025)
    proc.kill()
    raise SystemExit("serve_limits.py: the server did not start")


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def connect(sock):
    """A connection; a full listen queue is retried for up to 10 s."""
    for _ in range(1000):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        try:
            s.connect(sock)
            return s
        except BlockingIOError:
            s.close()
            time.sleep(0.01)
    raise SystemExit("serve_limits.py: the server accepts no connection")


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def handshake(s):
    recv_exact(s, 18)
    s.sendall(struct.pack(">I", 3))
    s.sendall(struct.pack(">QII", OPTION_MAGIC, 7, 6) + struct.pack(">IH", 0, 0))
    while True:
        _, _, kind, length = struct.unpack(">QIII", recv_exact(s, 20))
        recv_exact(s, length)
        if kind == 1:
            return
        if kind & 0x80000000:
            raise ConnectionError("GO refused")


def request(kind, handle, offset, length):
    return struct.pack(">IHHQQI", REQUEST_MAGIC, 0, kind, handle, offset, length)


def flood(sock, clients, send_one, seconds):
    """`clients` connections, each running send_one(socket) in a thread for
    at most `seconds`; returns the sockets (still open)."""
    sockets = []
    for _ in range(clients):
        s = connect(sock)
        handshake(s)
        sockets.append(s)
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=send_one, args=(s, deadline), daemon=True)
               for s in sockets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(0.0, deadline - time.monotonic()) + 5)
    return sockets


def never_read(s, deadline):
    batch = b"".join(request(0, i, 0, MAX_PAYLOAD) for i in range(64))
    s.setblocking(False)
    sent = 0
    while sent < len(batch) and time.monotonic() < deadline:
        try:
            sent += s.send(batch[sent:])
        except BlockingIOError:
            time.sleep(0.05)


ZEROS = memoryview(bytes(MAX_PAYLOAD))


def maximal_writes(s, deadline):
    s.settimeout(1)
    for i in range(4):
        try:
            s.sendall(request(1, i, 0, MAX_PAYLOAD))
            view = ZEROS
            while view and time.monotonic() < deadline:
                try:
                    n = s.send(view)
                    view = view[n:]
                except socket.timeout:
                    continue
        except OSError:
            return
        if time.monotonic() >= deadline:
            return


def memory_case(dsktool, image, work, name, send_one):
    sock = os.path.join(work, name + ".sock")
    proc = start_server(dsktool, image, sock, "--max-connections", "300")
    sockets = flood(sock, 128, send_one, 8)
    time.sleep(1)
    peak = peak_rss_mib(proc.pid)
    alive = proc.poll() is None
    for s in sockets:
        s.close()
    proc.terminate()
    proc.wait(timeout=60)
    return peak, alive


def slow_handshake(s, stop):
    s.sendall(struct.pack(">I", 3))
    header = struct.pack(">QII", OPTION_MAGIC, 7, 6)
    for byte in header[:12]:
        if stop.is_set():
            return
        try:
            s.sendall(bytes([byte]))
        except OSError:
            return
        stop.wait(0.5)


def lockout_case(dsktool, image, work):
    sock = os.path.join(work, "lockout.sock")
    proc = start_server(dsktool, image, sock)
    idle = []
    for _ in range(145):
        idle.append(connect(sock))
    stop = threading.Event()
    slow, threads = [], []
    for _ in range(128):
        s = connect(sock)
        slow.append(s)
        t = threading.Thread(target=slow_handshake, args=(s, stop), daemon=True)
        t.start()
        threads.append(t)
    time.sleep(1)
    start = time.monotonic()
    legit = connect(sock)
    handshake(legit)
    legit.sendall(request(0, 1, 0, 4096))
    recv_exact(legit, 16 + 4096)
    wait = time.monotonic() - start
    legit.close()
    stop.set()
    for t in threads:
        t.join(timeout=5)
    for s in idle + slow:
        s.close()
    proc.terminate()
    proc.wait(timeout=60)
    return wait


def main():
    dsktool, image = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="serve-limits-")
    reads_peak, reads_alive = memory_case(dsktool, image, work, "reads", never_read)
    writes_peak, writes_alive = memory_case(dsktool, image, work, "writes", maximal_writes)
    wait = lockout_case(dsktool, image, work)
    print("\nlimits of dsktool serve (%d processors)\n" % os.cpu_count())
    print("%-68s %10s" % ("case", "figure"))
    print("%-68s %7.0f MiB%s" % ("peak memory, 128 clients asking 64 x 32 MiB reads, reading none",
                                 reads_peak, "" if reads_alive else " (server died)"))
    print("%-68s %7.0f MiB%s" % ("peak memory, 128 clients sending 32 MiB writes to a read-only export",
                                 writes_peak, "" if writes_alive else " (server died)"))
    print("%-68s %8.3f s" % ("first 4 KiB of a client beside 145 idle and 128 slow handshakes",
                             wait))


if __name__ == "__main__":
    main()
