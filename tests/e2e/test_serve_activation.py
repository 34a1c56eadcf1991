"""`dsktool serve` started by socket activation: tests/programs/socket_activate
creates the listening socket, passes it as descriptor 3 with LISTEN_FDS=1 and
LISTEN_PID set to the server's process id, as a service manager does, and the
clients (nbdcopy, nbdinfo) connect to that socket.  Also the refusals: more
than one socket passed, --listen/--unix beside a passed socket, and variables
meant for another process, which are ignored."""

import json
import os
import signal
import subprocess
import unittest

import test_serve as h

ACTIVATE = os.path.join(h.BUILD_DIR, "tests", "socket_activate") if h.BUILD_DIR else ""
GEOMETRY = (8, 4, 16)  # 512 sectors, 256 KiB


class Activated:
    """`socket_activate LAUNCH -- dsktool serve IMAGE EXTRA` as a process."""

    def __init__(self, launch, image, *extra):
        self.proc = subprocess.Popen([ACTIVATE, *launch, "--", h.DSKTOOL, "serve", image, *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def listening(self):
        """Waits until the launcher's socket listens; what it says then
        ("port N" or "listening PATH"), split."""
        return self.proc.stdout.readline().decode().split()

    def stop(self):
        """Stops the server with SIGTERM; its exit status and messages."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=120)
        return self.proc.returncode, err.decode(errors="replace")

    def finish(self):
        """Waits for a server that stops by itself."""
        _, err = self.proc.communicate(timeout=120)
        return self.proc.returncode, err.decode(errors="replace")


class SocketActivationTest(h.ServeTestCase):
    def setUp(self):
        super().setUp()
        if not ACTIVATE or not os.path.exists(ACTIVATE):
            self.skipTest("tests/programs/socket_activate was not built")
        missing = h.tools_missing("nbdcopy", "nbdinfo")
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        self.raw = self.path("disk.raw")
        self.data = h.make_source(self.raw, GEOMETRY[0] * GEOMETRY[1] * GEOMETRY[2])
        self.image = self.path("disk.img")
        h.dskpak(self.raw, self.image, *GEOMETRY)

    def started(self, *words):
        """The server under the launcher: launcher options, then "--" and
        the server's own options if any."""
        launch, extra = list(words), []
        if "--" in launch:
            at = launch.index("--")
            launch, extra = launch[:at], launch[at + 1:]
        server = Activated(launch, self.image, *extra)
        self.addCleanup(lambda: server.proc.poll() is None and server.proc.kill())
        return server

    def test_unix_socket_passed(self):
        sock = self.path("activated.sock")
        server = self.started("--unix", sock)
        self.assertEqual(server.listening(), ["listening", sock])
        # The socket listens before the server may have started: a client
        # that connects at once waits in the queue, as with a service manager.
        got = h.nbdcopy_to("nbd+unix:///?socket=" + sock, self.path("out.raw"))
        self.assertEqual(got, self.data)
        rc, err = server.stop()
        self.assertEqual(rc, 0, err)
        self.assertIn(sock + " (passed by socket activation)", err)
        # The socket file belongs to whoever created it.
        self.assertTrue(os.path.exists(sock))

    def test_tcp_socket_passed(self):
        server = self.started("--tcp")
        port = int(server.listening()[1])
        info = json.loads(h.run(["nbdinfo", "--json", f"nbd://127.0.0.1:{port}"]).stdout)
        self.assertEqual(info["exports"][0]["export-size"], len(self.data))
        got = h.nbdcopy_to(f"nbd://127.0.0.1:{port}", self.path("out.raw"))
        self.assertEqual(got, self.data)
        rc, err = server.stop()
        self.assertEqual(rc, 0, err)
        self.assertIn(f"127.0.0.1:{port} (passed by socket activation)", err)

    def test_refusals(self):
        cases = [
            (["--count", "2", "--unix", self.path("a.sock")], [],
             "socket activation passed 2 sockets"),
            (["--unix", self.path("b.sock")], ["--unix", self.path("c.sock")],
             "--listen and --unix cannot be used with a socket passed by socket activation"),
            (["--tcp"], ["--listen", "127.0.0.1:0"],
             "--listen and --unix cannot be used with a socket passed by socket activation"),
        ]
        for launch, extra, message in cases:
            with self.subTest(launch=launch, extra=extra):
                server = self.started(*launch, "--", *extra)
                rc, err = server.finish()
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertNotIn("serving", err)

    def test_variables_for_another_process_are_ignored(self):
        own = self.path("own.sock")
        server = self.started("--foreign", "--unix", self.path("foreign.sock"), "--", "--unix", own)
        # The server says where it serves once it listens there.
        first = server.proc.stderr.readline().decode()
        self.assertTrue(first.rstrip().endswith(" on " + own), first)
        got = h.nbdcopy_to("nbd+unix:///?socket=" + own, self.path("out.raw"))
        self.assertEqual(got, self.data)
        rc, err = server.stop()
        self.assertEqual(rc, 0, err)
        self.assertNotIn("socket activation", first + err)


if __name__ == "__main__":
    unittest.main()
