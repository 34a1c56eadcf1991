#!/usr/bin/env python3
"""The first answered read after a server is killed with unflushed writes
(called by write_bench.sh):

  1. starts SERVER... (a command line that listens on SOCKET);
  2. writes BLOCKS 4 KiB blocks at distinct random places, half of each
     block random bytes and half zeros, 64 requests in flight, and waits for
     every reply; no flush is sent and the connection stays open;
  3. kills the server with SIGKILL;
  4. starts it again and times, from the start of the process, a 4 KiB read
     of the first block written: connection attempts every 0.5 ms, the
     handshake, the reply;
  5. reads back every block written and compares.

    write_restart.py SOCKET DISK_BYTES BLOCKS -- SERVER...

Prints one line: first_read_s=... intact=N/BLOCKS write_s=...
Every wait is bounded.
"""

import os
import random
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_limits import handshake, recv_exact, request  # noqa: E402

REPLY_MAGIC = 0x67446698
CMD_READ, CMD_WRITE = 0, 1
BLOCK = 4096
IN_FLIGHT = 64
START_LIMIT_S = 60


def start(server, sock):
    if os.path.exists(sock):
        os.remove(sock)
    return subprocess.Popen(server, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def connect_when_up(sock, proc):
    """Connects as soon as the server listens; retried every 0.5 ms."""
    deadline = time.monotonic() + START_LIMIT_S
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(START_LIMIT_S)
        try:
            s.connect(sock)
            return s
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            if proc.poll() is not None:
                raise SystemExit("write_restart.py: the server ended with %d" % proc.returncode)
            time.sleep(0.0005)
    raise SystemExit("write_restart.py: the server did not listen")


def reply(s, want_data):
    magic, error, handle = struct.unpack(">IIQ", recv_exact(s, 16))
    if magic != REPLY_MAGIC or error != 0:
        raise SystemExit("write_restart.py: reply magic %x error %d" % (magic, error))
    return handle, (recv_exact(s, BLOCK) if want_data else b"")


def block_data(rng):
    return rng.randbytes(BLOCK // 2) + bytes(BLOCK // 2)


def write_all(s, places, blocks):
    sent = answered = 0
    while answered < len(places):
        while sent < len(places) and sent - answered < IN_FLIGHT:
            s.sendall(request(CMD_WRITE, sent, places[sent] * BLOCK, BLOCK) + blocks[sent])
            sent += 1
        reply(s, False)
        answered += 1


def read_all(s, places):
    got = {}
    sent = 0
    while len(got) < len(places):
        while sent < len(places) and sent - len(got) < IN_FLIGHT:
            s.sendall(request(CMD_READ, sent, places[sent] * BLOCK, BLOCK))
            sent += 1
        handle, data = reply(s, True)
        got[handle] = data
    return [got[i] for i in range(len(places))]


def main():
    if len(sys.argv) < 5 or sys.argv[4] != "--":
        raise SystemExit("usage: write_restart.py SOCKET DISK_BYTES BLOCKS -- SERVER...")
    sock, disk_bytes, count, server = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[5:]
    rng = random.Random(27)
    places = rng.sample(range(disk_bytes // BLOCK), count)
    blocks = [block_data(rng) for _ in places]

    proc = start(server, sock)
    s = connect_when_up(sock, proc)
    handshake(s)
    began = time.monotonic()
    write_all(s, places, blocks)
    write_s = time.monotonic() - began
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=START_LIMIT_S)
    s.close()

    began = time.monotonic()
    proc = start(server, sock)
    s = connect_when_up(sock, proc)
    handshake(s)
    s.sendall(request(CMD_READ, 0, places[0] * BLOCK, BLOCK))
    reply(s, True)
    first_read_s = time.monotonic() - began
    intact = sum(a == b for a, b in zip(read_all(s, places), blocks))
    s.close()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=START_LIMIT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    print("first_read_s=%.4f intact=%d/%d write_s=%.2f" % (first_read_s, intact, count, write_s))


if __name__ == "__main__":
    main()
