"""Real servers for the tests of remote images, on 127.0.0.1 with free ports.

- `TestCA` makes a certificate authority and a server certificate for
  127.0.0.1 and localhost with openssl, in a directory of the test's.
- `Nginx` serves a directory over HTTP and HTTPS (the test CA's server
  certificate) from a temporary configuration, and keeps its access log so
  that tests can count the requests that reached it (each line: method,
  path, status, "Range", body bytes, connection serial number).  The same files are
  also under /private/, behind basic authentication as user `USER` with
  password `PASSWORD` (for tests of credentials in URLs and ~/.netrc).
- `FaultProxy` is a small HTTP/1.1 proxy of the suite's own in front of a
  server.  It counts the requests it receives and, on request, spoils some
  of the answers: it drops the connection in the middle of a body, answers
  503 (or 404), asks the server for a range one byte later than the
  client's (so the answer's Content-Range differs), truncates a body (with a matching shorter Content-Length), sends more
  bytes than asked, delays an answer, strips the Range header (so that the
  server answers 200 with the whole object) or only the preconditions
  (If-Match, If-Unmodified-Since: a server that ignores them), or swaps the
  object for another version from some request on.  And the faults of a
  server that misbehaves: 500 (persistent with a large count), 429 with
  Retry-After: `seconds`, a body gzipped though nobody asked ("gzip"),
  one byte every `seconds` ("trickle"), the head and then nothing
  ("stall"), or every byte of the body changed under the object's own
  ETag ("lie").
- `Redirector` answers every request with a redirect (http or https) to
  another address and records the headers it got.
- `RemoteServers` starts all three; `with RemoteServers(root) as s:` stops them.

Run as a program (`python3 remote_servers.py ROOT`) it starts the servers,
prints one JSON line with their addresses, and then takes commands on
standard input, one JSON object a line, answering each with one line; end of
input stops the servers.  The C++ tests drive it that way:

    {"op": "fault", "kind": "drop", "count": 1, "skip": 0, "path": "/a.img"}
    {"op": "swap", "path": "/a.img", "to": "/b.img"}
    {"op": "requests", "path": "/a.img"}   -> the proxy's count for the path
    {"op": "log_requests", "path": "/a.img", "at_least": 3}
                                            -> nginx's count (waits, bounded,
                                               for at least that many lines)
    {"op": "log_bytes", "path": "/a.img", "at_least": 3}
                                            -> the body bytes nginx logged
                                               sending for the path (waits
                                               as log_requests does)
    {"op": "reset"}                         -> no faults, no swaps, counts 0

Fault kinds: "drop", "truncate", "overlong", "status503", "status404",
"shifted_range", "delay" (with "seconds"), "no_range", "no_precondition",
"status500", "status429" (Retry-After "seconds"), "gzip", "trickle" (a byte
every "seconds"), "stall", "lie".  A fault spoils `count` requests (default 1) after
letting `skip` matching ones pass; "path" limits it to one path, and only
requests with a Range header are spoiled unless "any_request" is true.
"""

import gzip
import http.server
import json
import os
import re
import ssl
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
START_TIMEOUT = 60


def available():
    """The programs the servers need, or the reason they cannot run."""
    missing = [p for p in (NGINX, OPENSSL) if not os.access(p, os.X_OK)]
    return "missing: " + ", ".join(missing) if missing else ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestCA:
    """A throwaway certificate authority and a server certificate it signed
    for IP 127.0.0.1 and DNS localhost: `ca_file`, `cert_file`, `key_file`."""

    def __init__(self, directory):
        self.dir = directory
        self.ca_file = os.path.join(directory, "ca.pem")
        self.cert_file = os.path.join(directory, "server.pem")
        self.key_file = os.path.join(directory, "server.key")
        ca_key = os.path.join(directory, "ca.key")
        csr = os.path.join(directory, "server.csr")
        ext = os.path.join(directory, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", self.ca_file, "-days", "3",
                      "-subj", "/CN=diskimage test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._openssl("req", *ec, "-keyout", self.key_file, "-out", csr, "-subj", "/CN=127.0.0.1")
        self._openssl("x509", "-req", "-in", csr, "-CA", self.ca_file, "-CAkey", ca_key,
                      "-CAcreateserial", "-out", self.cert_file, "-days", "3", "-extfile", ext)

    @staticmethod
    def _openssl(*args):
        subprocess.run([OPENSSL, *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=START_TIMEOUT)


USER = "reader"
PASSWORD = "s3cret-word"


class Nginx:
    """nginx serving `root` on 127.0.0.1: `http_url`, `https_url` (the test
    CA's certificate), `access_log`.  Files may be replaced under `root`
    while it runs (give the new one another mtime: nginx's ETag is mtime and
    size)."""

    LOG_FORMAT = '$request_method $uri $status "$http_range" $body_bytes_sent $connection'

    def __init__(self, root, ca, workdir):
        self.root = os.path.abspath(root)
        self.dir = workdir
        self.access_log = os.path.join(workdir, "access.log")
        self.error_log = os.path.join(workdir, "error.log")
        self.process = None
        for _ in range(8):  # a port taken between the probe and nginx's bind: try others
            self.http_port, self.https_port = free_port(), free_port()
            if self._start(ca):
                break
        else:
            raise RuntimeError("nginx did not start: " + self._errors())
        self.http_url = f"http://127.0.0.1:{self.http_port}"
        self.https_url = f"https://127.0.0.1:{self.https_port}"

    def _config(self, ca):
        d = self.dir
        user = "user root root;" if os.geteuid() == 0 else ""
        temp = " ".join(f"{k}_temp_path {d}/{k};" for k in
                        ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        return f"""{user}
worker_processes 2;
pid {d}/nginx.pid;
error_log {self.error_log} warn;
events {{ worker_connections 512; }}
http {{
  log_format counted '{self.LOG_FORMAT}';
  access_log {self.access_log} counted;
  {temp}
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  keepalive_timeout 120s;
  server {{
    listen 127.0.0.1:{self.http_port};
    listen 127.0.0.1:{self.https_port} ssl;
    ssl_certificate {ca.cert_file};
    ssl_certificate_key {ca.key_file};
    root {self.root};
    location /private/ {{
      alias {self.root}/;
      auth_basic "diskimage tests";
      auth_basic_user_file {d}/htpasswd;
    }}
  }}
}}
"""

    def _start(self, ca):
        hashed = subprocess.run([OPENSSL, "passwd", "-apr1", PASSWORD], check=True,
                                stdout=subprocess.PIPE, timeout=START_TIMEOUT).stdout.decode().strip()
        with open(os.path.join(self.dir, "htpasswd"), "w") as f:
            f.write(f"{USER}:{hashed}\n")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self._config(ca))
        self.process = subprocess.Popen(
            [NGINX, "-e", self.error_log, "-p", self.dir, "-c", conf, "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if all(self._accepts(p) for p in (self.http_port, self.https_port)):
                return True
            time.sleep(0.05)  # polling for readiness, not synchronising with the code under test
        self.stop()
        return False

    @staticmethod
    def _accepts(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def _errors(self):
        try:
            with open(self.error_log) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def log_lines(self):
        try:
            with open(self.access_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def requests(self, path=None, at_least=0, wait=10.0):
        """Lines of the access log for `path` (every line without it).  nginx
        writes a line just after the answer's last byte, so a count expected
        to be at least `at_least` is polled for up to `wait` seconds."""
        deadline = time.monotonic() + wait
        while True:
            lines = [l for l in self.log_lines() if path is None or l.split(" ")[1] == path]
            if len(lines) >= at_least or time.monotonic() >= deadline:
                return lines
            time.sleep(0.05)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=START_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class _Fault:
    def __init__(self, kind, count=1, skip=0, path=None, any_request=False, seconds=0.0):
        if kind not in FaultProxy.KINDS:
            raise ValueError("unknown fault: " + kind)
        self.kind, self.count, self.skip = kind, count, skip
        self.path, self.any_request, self.seconds = path, any_request, seconds

    def matches(self, path, ranged):
        return (self.path is None or self.path == path) and (ranged or self.any_request)


class FaultProxy:
    """An HTTP/1.1 proxy on 127.0.0.1 in front of `upstream_port` (plain
    HTTP): `url`.  Keeps client connections alive; each request goes to the
    server on a connection of its own.  It also works as the client's
    configured proxy (http_proxy=url): a request for
    http://any.host/path is answered from the server's /path."""

    KINDS = ("drop", "truncate", "overlong", "status503", "status404", "shifted_range", "delay",
             "no_range", "no_precondition", "status500", "status429", "gzip", "trickle", "stall", "lie")
    # Every byte of a lying answer's body changed, its headers (ETag
    # included) those of the object: nothing over HTTP can tell.
    LIE = bytes(b ^ 0x5A for b in range(256))

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self._lock = threading.Lock()
        self._faults = []
        self._swaps = {}
        self._requests = []
        self._stopping = threading.Event()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._clients = set()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    # The test's controls -------------------------------------------------

    def fault(self, kind, count=1, skip=0, path=None, any_request=False, seconds=0.0):
        with self._lock:
            self._faults.append(_Fault(kind, count, skip, path, any_request, seconds))

    def swap(self, path, to):
        """From now on requests for `path` are answered from `to`."""
        with self._lock:
            self._swaps[path] = to

    def requests(self, path=None):
        """(path, Range header) of every request received for `path`."""
        with self._lock:
            return [r for r in self._requests if path is None or r[0] == path]

    def reset(self):
        with self._lock:
            self._faults.clear()
            self._swaps.clear()
            self._requests.clear()

    def stop(self):
        self._stopping.set()
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            clients = list(self._clients)
        for c in clients:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # The proxy ------------------------------------------------------------

    def _accept(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._clients.add(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _take_fault(self, path, ranged):
        with self._lock:
            self._requests.append((path, ranged))
            for f in self._faults:
                if not f.matches(path, ranged is not None):
                    continue
                if f.skip > 0:
                    f.skip -= 1
                    continue
                if f.count > 0:
                    f.count -= 1
                    return f
            return None

    @staticmethod
    def _read_head(sock, buffered):
        while b"\r\n\r\n" not in buffered:
            data = sock.recv(65536)
            if not data:
                return None, b""
            buffered += data
        head, rest = buffered.split(b"\r\n\r\n", 1)
        return head.decode("latin-1"), rest

    def _serve(self, client):
        buffered = b""
        try:
            while not self._stopping.is_set():
                head, buffered = self._read_head(client, buffered)
                if head is None:
                    return
                lines = head.split("\r\n")
                method, target, version = lines[0].split(" ", 2)
                if "://" in target:  # absolute form: the client takes us for its proxy
                    target = "/" + target.split("://", 1)[1].partition("/")[2]
                headers = [l for l in lines[1:] if l and not l.lower().startswith("proxy-")]
                path = target.split("?", 1)[0]
                ranged = next((l.split(":", 1)[1].strip() for l in headers
                               if l.lower().startswith("range:")), None)
                fault = self._take_fault(path, ranged)
                if not self._answer(client, method, target, version, headers, fault):
                    return
        except OSError:
            return
        finally:
            with self._lock:
                self._clients.discard(client)
            client.close()

    @staticmethod
    def _shifted(header):
        match = re.match(r"(?i)range:\s*bytes=(\d+)-(\d+)\s*$", header)
        if not match:
            return header
        first, last = int(match.group(1)), int(match.group(2))
        return f"Range: bytes={first + 1}-{last + 1}"

    def _answer(self, client, method, target, version, headers, fault):
        """Answers one request; False when the client connection is to close."""
        kind = fault.kind if fault else None
        statuses = {"status503": (b"503 Service Unavailable", b""), "status404": (b"404 Not Found", b""),
                    "status500": (b"500 Internal Server Error", b""),
                    "status429": (b"429 Too Many Requests",
                                  b"Retry-After: %d\r\n" % int(fault.seconds) if fault else b"")}
        if kind in statuses:
            status, extra = statuses[kind]
            body = b"not now\n"
            client.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain\r\n" + extra +
                           b"Content-Length: %d\r\n\r\n" % len(body) + body)
            return True
        if kind == "delay" and self._stopping.wait(fault.seconds):
            return False
        path, _, query = target.partition("?")
        with self._lock:
            path = self._swaps.get(path, path)
        target = path + ("?" + query if query else "")
        keep = [h for h in headers if not h.lower().startswith(("connection:", "keep-alive:"))]
        if kind in ("no_range", "no_precondition"):
            stripped = ("if-match:", "if-unmodified-since:", "if-range:")
            if kind == "no_range":
                stripped += ("range:",)
            keep = [h for h in keep if not h.lower().startswith(stripped)]
        if kind == "shifted_range":
            keep = [self._shifted(h) if h.lower().startswith("range:") else h for h in keep]
        request = f"{method} {target} HTTP/1.1\r\n" + "".join(h + "\r\n" for h in keep)
        request += "Connection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.upstream_port), timeout=120) as up:
            up.sendall(request.encode("latin-1"))
            answer = b""
            while True:
                data = up.recv(1 << 20)
                if not data:
                    break
                answer += data
        head, _, body = answer.partition(b"\r\n\r\n")
        head_lines = [l for l in head.decode("latin-1").split("\r\n")
                      if not l.lower().startswith(("connection:", "keep-alive:", "content-length:"))]
        if method == "HEAD":
            length_line = [l for l in head.decode("latin-1").split("\r\n")
                           if l.lower().startswith("content-length:")]
            client.sendall(("\r\n".join(head_lines + length_line) + "\r\n\r\n").encode("latin-1"))
            return True
        if kind == "drop":
            out = "\r\n".join(head_lines + [f"Content-Length: {len(body)}"]) + "\r\n\r\n"
            client.sendall(out.encode("latin-1") + body[:len(body) // 2])
            client.shutdown(socket.SHUT_RDWR)
            return False
        if kind in ("trickle", "stall"):
            # The head at once, then one byte every `seconds` (trickle) or
            # nothing (stall), until the client gives up or the proxy stops.
            out = "\r\n".join(head_lines + [f"Content-Length: {len(body)}"]) + "\r\n\r\n"
            client.sendall(out.encode("latin-1"))
            for i in range(len(body)):
                if self._stopping.wait(fault.seconds if kind == "trickle" else 3600):
                    break
                client.sendall(body[i:i + 1])
            return False
        if kind == "truncate":
            body = body[:len(body) // 2]
        elif kind == "overlong":
            body = body + b"\0" * 4096
        elif kind == "lie":
            body = body.translate(self.LIE)
        elif kind == "gzip":
            body = gzip.compress(body, compresslevel=1)
            head_lines.append("Content-Encoding: gzip")
        out = "\r\n".join(head_lines + [f"Content-Length: {len(body)}"]) + "\r\n\r\n"
        client.sendall(out.encode("latin-1") + body)
        return True


def serve_tls(server, ca):
    """Makes the socketserver `server` speak TLS with the certificate `ca`
    (a TestCA) made for 127.0.0.1; returns the scheme, "https"."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ca.cert_file, ca.key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return "https"


class Redirector:
    """A server on 127.0.0.1 that answers every request with `status` and
    Location: `target` + the request's path; over https with `tls` (a
    TestCA).  It keeps the headers of every request it got: `requests`."""

    def __init__(self, target, status=302, tls=None):
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with owner._lock:
                    owner.requests.append({k.lower(): v for k, v in self.headers.items()})
                self.send_response(status)
                self.send_header("Location", target + self.path)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._lock = threading.Lock()
        self.requests = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        scheme = serve_tls(self.server, tls) if tls is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def received(self):
        with self._lock:
            return list(self.requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class RemoteServers:
    """nginx (HTTP and HTTPS) serving `root` and a fault proxy in front of
    its HTTP port; `ca` is the test CA (its `ca_file` for clients)."""

    def __init__(self, root):
        self.workdir = tempfile.mkdtemp(prefix="remote-servers-")
        try:
            self.ca = TestCA(self.workdir)
            self.nginx = Nginx(root, self.ca, self.workdir)
            self.proxy = FaultProxy(self.nginx.http_port)
        except BaseException:
            shutil.rmtree(self.workdir, ignore_errors=True)
            raise

    @property
    def http_url(self):
        return self.nginx.http_url

    @property
    def https_url(self):
        return self.nginx.https_url

    @property
    def proxy_url(self):
        return self.proxy.url

    def stop(self):
        self.proxy.stop()
        self.nginx.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _command(servers, command):
    op = command.get("op")
    if op == "fault":
        servers.proxy.fault(command["kind"], command.get("count", 1), command.get("skip", 0),
                            command.get("path"), command.get("any_request", False),
                            command.get("seconds", 0.0))
        return "ok"
    if op == "swap":
        servers.proxy.swap(command["path"], command["to"])
        return "ok"
    if op == "requests":
        return str(len(servers.proxy.requests(command.get("path"))))
    if op == "log_requests":
        return str(len(servers.nginx.requests(command.get("path"), command.get("at_least", 0))))
    if op == "log_bytes":
        lines = servers.nginx.requests(command.get("path"), command.get("at_least", 0))
        return str(sum(int(l.split(" ")[-2]) for l in lines))
    if op == "reset":
        servers.proxy.reset()
        return "ok"
    return "error: unknown op"


def main(argv):
    if len(argv) != 2:
        print("usage: remote_servers.py ROOT", file=sys.stderr)
        return 2
    reason = available()
    if reason:
        print(json.dumps({"error": reason}), flush=True)
        return 1
    with RemoteServers(argv[1]) as servers:
        print(json.dumps({"http": servers.http_url, "https": servers.https_url,
                          "proxy": servers.proxy_url, "ca_file": servers.ca.ca_file,
                          "access_log": servers.nginx.access_log,
                          "user": USER, "password": PASSWORD}), flush=True)
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                answer = _command(servers, json.loads(line))
            except (ValueError, KeyError) as e:
                answer = "error: " + str(e)
            print(answer, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
