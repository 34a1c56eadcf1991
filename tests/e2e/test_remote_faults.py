"""Servers that misbehave on purpose, in front of an image on nginx
(remote_servers.py): a body gzipped though nobody asked, a trickle, a
stall after the headers, persistent 500s, 429 with Retry-After, a lying
server (other bytes under the same ETag), an https URL redirected to plain
http, and a signed s3:// request redirected to another port.

What must hold in every mode: no wrong bytes with exit 0 (the lying server
is caught by extract --verify), a clear message that names the URL and the
cause, an end within the stated bound of --url-timeout x (retries + 1) per
read, serve stopping within 2 s of SIGTERM while a read retries, and no
password, signature or token anywhere: messages, the process title, the
redirected request.
"""

import os
import signal
import subprocess
import time
import unittest

import harness as h
import remote_servers
from remote_case import ScratchCase, serve_images, stop_serving
from test_serve import ServerProcess, tools_missing

GEOMETRY = (12, 16, 63)  # 6,193,152 bytes
DISK_BYTES = GEOMETRY[0] * GEOMETRY[1] * GEOMETRY[2] * 512

servers = None
root = None


def source_bytes():
    third = DISK_BYTES // 3
    return h.noise(third, seed=17) + h.text(third, seed=18) + h.zeros(DISK_BYTES - 2 * third)


def setUpModule():
    global servers, root
    # disk.img as packed; raw.img stored raw, whose changed bytes decode as
    # well as the right ones.
    data = source_bytes()
    servers, root = serve_images("remote-faults-", GEOMETRY,
                                 {"disk": data, "raw": (data, ["--compression", "none"])})


def tearDownModule():
    stop_serving(servers, root)


class FaultCase(ScratchCase):
    def setUp(self):
        super().setUp()
        self.data = source_bytes()
        servers.proxy.reset()

    def tearDown(self):
        servers.proxy.reset()
        super().tearDown()


# mode, fault arguments, options, the outcome: None for the right bytes,
# else text the message holds.  The image's own reads are spoiled from
# `skip` on, so the open succeeds and a later read meets the fault, or from
# the first request when skip is 0.
FAST = ["--url-timeout", "1", "--url-retries", "1"]
MODES = (
    ("gzip once", "gzip", {"count": 1, "skip": 1}, [], None),
    ("gzip always", "gzip", {"count": 10000, "skip": 1}, [],
     "the server sent the bytes with Content-Encoding: gzip, though the request accepts identity only "
     "after 2 attempts"),
    ("trickle", "trickle", {"count": 10000, "skip": 1, "seconds": 0.2}, FAST, "no complete answer in "),
    ("trickle from the first request", "trickle", {"count": 10000, "seconds": 0.2}, FAST,
     "no complete answer in "),
    ("stall after the headers", "stall", {"count": 10000, "skip": 1}, FAST, "no complete answer in "),
    ("persistent 500", "status500", {"count": 10000, "skip": 1}, ["--url-retries", "3"],
     "HTTP 500 Internal Server Error after 4 attempts"),
    ("429, then the bytes", "status429", {"count": 1, "skip": 1, "seconds": 1}, [], None),
    ("429 asking for more than the budget", "status429", {"count": 10000, "skip": 1, "seconds": 60}, FAST,
     "HTTP 429 Too Many Requests; it asks to wait 60.0 s, more than is left of the 2.0 s one read may take"),
)


class Modes(FaultCase):
    def bound(self, options):
        """The stated bound: --url-timeout x (retries + 1) for the open's
        probe and as much for the read that fails, with room for a loaded
        machine."""
        timeout = int(options[options.index("--url-timeout") + 1]) if "--url-timeout" in options else 30
        retries = int(options[options.index("--url-retries") + 1]) if "--url-retries" in options else 5
        return 3 * timeout * (retries + 1)

    def test_every_mode_ends_in_the_right_bytes_or_a_clear_failure_in_time(self):
        url = servers.proxy_url + "/disk.img"
        for name, kind, kw, options, failure in MODES:
            for command in ("extract", "verify", "info"):
                if command != "extract" and failure is None:
                    continue
                with self.subTest(name, command=command):
                    servers.proxy.reset()
                    servers.proxy.fault(kind, path="/disk.img", **kw)
                    out = self.path("out.raw")
                    if os.path.exists(out):
                        os.remove(out)
                    args = [command, url, *options] + ([out] if command == "extract" else [])
                    started = time.monotonic()
                    r = h.dsktool(*args, "--readahead", "1M")
                    took = time.monotonic() - started
                    err = r.stderr.decode(errors="replace")
                    if failure is None:
                        self.assertEqual(r.returncode, h.OK, err)
                        self.assertEqual(self.read(out), self.data)
                        if kind == "status429":  # the server's wait, not 0.1 s of back-off
                            self.assertGreaterEqual(took, kw["seconds"])
                        continue
                    if command == "info" and r.returncode == h.OK:
                        continue  # info reads the header only: the fault may come later
                    self.assertIn(r.returncode, (h.FAILED, h.CANNOT_OPEN), err)
                    self.assertIn(servers.proxy_url + "/disk.img: " + failure, err)
                    self.assertLess(took, self.bound(options), err)
                    self.assertFalse(os.path.exists(out))

    def test_a_lying_server_is_caught_by_extract_verify(self):
        url = servers.proxy_url + "/raw.img"
        servers.proxy.fault("lie", path="/raw.img", count=10000, skip=3)
        out = self.path("out.raw")
        # Nothing over HTTP can tell: the same ETag, other bytes.  Asked to
        # check, extract fails and leaves nothing.
        r = h.dsktool("extract", "--verify", url, out, "--readahead", "1M")
        self.assertEqual(r.returncode, h.FAILED, r.stderr)
        self.assertIn(b"does not match the image's stored digest", r.stderr)
        self.assertFalse(os.path.exists(out))
        servers.proxy.reset()
        self.assertEqual(h.dsktool("extract", "--verify", url, out).returncode, h.OK)
        self.assertEqual(self.read(out), self.data)


class Redirects(FaultCase):
    def test_https_never_follows_a_redirect_to_plain_http(self):
        target = servers.http_url + "/redirected"
        with remote_servers.Redirector(target, tls=servers.ca) as redirector:
            r = h.dsktool("info", redirector.url + "/disk.img", "--ca-file", servers.ca.ca_file)
        self.assertEqual(r.returncode, h.CANNOT_OPEN, r.stderr)
        self.assertIn(f"dsktool: cannot open {redirector.url}/disk.img: HTTP 302 Found to {target}/disk.img: "
                      "an https:// image is read over https only".encode(), r.stderr)
        self.assertFalse([l for l in servers.nginx.log_lines() if " /redirected/" in l])

    def test_http_follows_a_redirect_to_https(self):
        with remote_servers.Redirector(servers.https_url) as redirector:
            r = h.dsktool("extract", redirector.url + "/disk.img", self.path("out.raw"),
                          "--ca-file", servers.ca.ca_file)
        self.assertEqual(r.returncode, h.OK, r.stderr)
        self.assertEqual(self.read(self.path("out.raw")), self.data)

    def test_a_signed_request_is_not_sent_on_to_another_port(self):
        key, secret, token = "ASIATESTKEY", "SeCrEt/key+value", "ToKeN/session+value"
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(AWS_ACCESS_KEY_ID=key, AWS_SECRET_ACCESS_KEY=secret, AWS_SESSION_TOKEN=token,
                   HOME=self.dir, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
        with remote_servers.Redirector("http://127.0.0.1:1") as other:
            with remote_servers.Redirector(other.url, status=307) as endpoint:
                r = h.dsktool("info", "s3://bkt/disk.img", "--s3-endpoint", endpoint.url, "--s3-path-style",
                              env=env)
                asked = endpoint.received()
            reached = other.received()
        self.assertEqual(r.returncode, h.CANNOT_OPEN, r.stderr)
        self.assertIn(f"HTTP 307 Temporary Redirect to {other.url}/bkt/disk.img: a signed request is never "
                      "sent on to another address".encode(), r.stderr)
        self.assertTrue(asked and "x-amz-security-token" in asked[0], asked)  # it was signed
        self.assertEqual(reached, [])  # and the token went nowhere else
        for secret_text in (secret, token):
            self.assertNotIn(secret_text.encode(), r.stdout + r.stderr)


class Serve(FaultCase):
    def setUp(self):
        super().setUp()
        if tools_missing("nbdcopy"):
            self.skipTest("nbdcopy not installed")

    def test_sigterm_ends_serve_while_a_read_retries(self):
        # Retries that would last minutes (back-off up to 5 s, 30 times).
        server = ServerProcess(servers.proxy_url + "/disk.img", "--url-retries", "30")
        servers.proxy.fault("status500", path="/disk.img", count=100000)
        copy = subprocess.Popen(["nbdcopy", server.uri(), self.path("out.raw")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while len(servers.proxy.requests("/disk.img")) < 3 and time.monotonic() < deadline:
                time.sleep(0.05)  # polling the proxy's count: the server is retrying once it grows
            started = time.monotonic()
            rc, err = server.stop(signal.SIGTERM)
            took = time.monotonic() - started
        finally:
            copy.kill()
            copy.wait()
        self.assertLess(took, 2.0, err)
        self.assertEqual(rc, 0, err)

    def test_a_failed_read_names_its_cause_in_the_log(self):
        server = ServerProcess(servers.proxy_url + "/disk.img", "--url-retries", "2")
        servers.proxy.fault("status500", path="/disk.img", count=100000)
        try:
            r = h.run(["nbdcopy", server.uri(), self.path("out.raw")])
        finally:
            rc, err = server.stop()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(f"failed at sector 0: {servers.proxy_url}/disk.img: HTTP 500 Internal Server Error after 3 "
                      "attempts (code 9)", err)

    def test_the_nbdkit_plugin_names_the_cause_too(self):
        plugin = os.path.join(h.BUILD_DIR, "nbdkit", "nbdkit-diskimage-plugin.so")
        if not os.path.exists(plugin) or tools_missing("nbdkit", "nbdinfo"):
            self.skipTest("nbdkit or the plugin is missing")
        kit = ["nbdkit", "-U", "-", plugin, servers.proxy_url + "/disk.img", "retries=1", "readahead=0", "--run"]
        # The requests of the open (counted on a run that only opens) pass;
        # every read after them meets 500s.
        self.assertEqual(h.run([*kit, 'nbdinfo --size "$uri"']).returncode, 0)
        opening = len(servers.proxy.requests("/disk.img"))
        servers.proxy.reset()
        servers.proxy.fault("status500", path="/disk.img", count=100000, skip=opening)
        r = h.run([*kit, f'nbdcopy "$uri" {self.path("out.raw")}'])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(f"{servers.proxy_url}/disk.img: HTTP 500 Internal Server Error after 2 attempts (code 9)"
                      .encode(), r.stderr)

    def test_the_process_title_holds_no_password_or_signature(self):
        port = servers.nginx.http_port
        url = f"http://reader:Pa55-word@127.0.0.1:{port}/disk.img?X-Amz-Signature=5ec7e75160"
        server = ServerProcess(url, "--readahead", "1M")
        try:
            with open(f"/proc/{server.proc.pid}/cmdline", "rb") as f:
                title = f.read()
            r = h.run(["nbdcopy", server.uri(), self.path("out.raw")])
        finally:
            rc, err = server.stop()
        self.assertIn(f"http://127.0.0.1:{port}/disk.img".encode(), title)
        for secret_text in (b"Pa55-word", b"5ec7e75160", b"reader"):
            self.assertNotIn(secret_text, title)
            self.assertNotIn(secret_text, err.encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(self.path("out.raw")), self.data)
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
