#!/usr/bin/env python3
"""Records what real NBD clients send, as seeds for nbd_session_fuzz.

Starts `dsktool serve` on an image of the fuzz target's geometry, puts a
recording relay in front of it on a Unix socket, runs each client through
the relay and writes every connection's client-to-server bytes, behind the
target's mode byte, to OUTDIR/<client>-<n>.bin.

    record_session.py DSKTOOL PACK_DIFF OUTDIR
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def relay(listener, upstream_path, records):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        server = socket.socket(socket.AF_UNIX)
        server.connect(upstream_path)
        record = bytearray()
        records.append(record)

        def pump(src, dst, keep):
            try:
                while True:
                    chunk = src.recv(65536)
                    if not chunk:
                        break
                    if keep is not None:
                        keep.extend(chunk)
                    dst.sendall(chunk)
            except OSError:
                pass
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=pump, args=(client, server, record), daemon=True).start()
        threading.Thread(target=pump, args=(server, client, None), daemon=True).start()


def main():
    dsktool, pack_diff, outdir = sys.argv[1:4]
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="nbd-record-")
    raw = os.path.join(work, "disk.raw")
    with open(raw, "wb") as f:
        f.write(bytes(range(256)) * 128 + bytes(16384) + b"text " * 3276 + b"x")
    image = os.path.join(work, "disk.img")
    subprocess.run([pack_diff, raw, "0", image, "-", "2", "4", "16", "8", "1", "2"], check=True)
    upstream = os.path.join(work, "server.sock")
    front = os.path.join(work, "front.sock")
    clients = {
        "nbdinfo": [["nbdinfo", "--map", "nbd+unix:///?socket=" + front]],
        "nbdinfo-list": [["nbdinfo", "--list", "nbd+unix:///?socket=" + front]],
        "nbdcopy": [["nbdcopy", "nbd+unix:///?socket=" + front, os.path.join(work, "out.raw")]],
        "nbdcopy-write": [["nbdcopy", raw, "nbd+unix:///?socket=" + front]],
        "qemu-img": [["qemu-img", "convert", "-f", "raw", "-O", "raw",
                      "nbd+unix:///?socket=" + front, os.path.join(work, "q.raw")]],
        "qemu-io": [["qemu-io", "-f", "raw", "-c", "write -P 0x55 1000 5000",
                     "-c", "write -z 8192 4096", "-c", "discard 16384 4096",
                     "-c", "read 0 65536", "-c", "flush",
                     "nbd+unix:///?socket=" + front]],
    }
    for name, commands in clients.items():
        proc = subprocess.Popen([dsktool, "-q", "serve", image, "--writable", "--unix", upstream])
        for _ in range(200):
            if os.path.exists(upstream):
                break
            time.sleep(0.05)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(front)
        listener.listen(8)
        records = []
        threading.Thread(target=relay, args=(listener, upstream, records), daemon=True).start()
        for command in commands:
            subprocess.run(command, check=False, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        time.sleep(0.2)
        listener.close()
        os.unlink(front)
        proc.terminate()
        proc.wait(timeout=30)
        for i, record in enumerate(records):
            if record:
                # Mode byte: writable, ample budget, fed in 97-byte steps.
                with open(os.path.join(outdir, "%s-%d.bin" % (name, i)), "wb") as f:
                    f.write(bytes([0x05]) + bytes(record))
    print("recorded into", outdir)


if __name__ == "__main__":
    main()
