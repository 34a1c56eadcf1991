"""An S3-compatible object store on 127.0.0.1 for the tests of s3:// names.

The store is s3rver (npm), started on a free port with its data in a scratch
directory.  s3rver keeps objects, answers ranges, HEAD, ETags and S3's XML
errors, but takes any Signature Version 4 signature as good.  So the tests
talk to it through a gate of the suite's own that checks every request as S3
does: the access key, the signature (Authorization header or presigned
query), the signed x-amz-content-sha256, the session token of a temporary
key, the clock, and If-Match against the object's ETag.  Requests that pass
go on to s3rver unsigned; every request is recorded for the tests to look at.

    with S3Server() as s3:
        s3.create_bucket("bkt")
        s3.put_object("bkt", "dir/disk.img", data)
        s3.endpoint            # "http://127.0.0.1:PORT", the gate
        s3.requests            # [Request(method, path, query, headers, status)]

s3rver is found at $S3RVER, else where scripts/install-deps.sh puts it
(/opt/diskimage-test/node/node_modules/.bin/s3rver); require_s3rver() skips
a whole module with a clear message when it is missing.
"""

import datetime
import hashlib
import hmac
import http.client
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse
from dataclasses import dataclass, field

import remote_servers

S3RVER = os.environ.get("S3RVER", "/opt/diskimage-test/node/node_modules/.bin/s3rver")

# The keys the gate knows: access key id -> (secret, session token or None).
# A key with a token is temporary: its requests must carry that token.
KEYS = {
    "AKIDS3TEST": ("s3test/Secret+Key0123456789abcdefEXAMPLE", None),
    "ASIATEMPKEY": ("temp/Secret+Key0123456789abcdefEXAMPLE", "FwoGZXIvYXdzTEMPtoken+/=="),
}
REGION = "us-east-1"
UNSIGNED = "UNSIGNED-PAYLOAD"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


def require_s3rver():
    if not (os.access(S3RVER, os.X_OK) and shutil.which("node")):
        print(f"SKIPPED-ALL: no S3-compatible test server: s3rver not installed at {S3RVER} "
              "(scripts/install-deps.sh installs it with npm)", flush=True)
        raise unittest.SkipTest("s3rver not installed")


# Signature Version 4 ------------------------------------------------------

def _uri_encode(text, keep_slash):
    safe = "-._~" + ("/" if keep_slash else "")
    return urllib.parse.quote(text, safe=safe)


def canonical_query(pairs):
    encoded = sorted((_uri_encode(k, False), _uri_encode(v, False)) for k, v in pairs)
    return "&".join(f"{k}={v}" for k, v in encoded)


def signature(secret, method, raw_path, query_pairs, headers, signed, payload_hash, amz_date, scope):
    """The SigV4 signature of a request; `headers` maps lower-case names to
    values, `signed` lists the names signed, `scope` is DATE/REGION/s3/aws4_request."""
    canonical_uri = _uri_encode(urllib.parse.unquote(raw_path), True)
    canonical_headers = "".join(f"{n}:{' '.join(headers.get(n, '').split())}\n" for n in signed)
    canonical = "\n".join([method, canonical_uri, canonical_query(query_pairs), canonical_headers,
                           ";".join(signed), payload_hash])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in scope.split("/"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def presign(base_url, access_key, expires=300, now=None):
    """`base_url` ("http://host:port/bucket/key", key encoded) with a
    presigned query for GET by `access_key` of KEYS."""
    secret, token = KEYS[access_key]
    now = now or datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    scope = f"{amz_date[:8]}/{REGION}/s3/aws4_request"
    parts = urllib.parse.urlsplit(base_url)
    query = [("X-Amz-Algorithm", "AWS4-HMAC-SHA256"), ("X-Amz-Credential", f"{access_key}/{scope}"),
             ("X-Amz-Date", amz_date), ("X-Amz-Expires", str(expires)), ("X-Amz-SignedHeaders", "host")]
    if token:
        query.append(("X-Amz-Security-Token", token))
    sig = signature(secret, "GET", parts.path, query, {"host": parts.netloc}, ["host"], UNSIGNED,
                    amz_date, scope)
    return base_url + "?" + canonical_query(query + [("X-Amz-Signature", sig)])


class Refused(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def check_request(method, raw_path, query_pairs, headers, now=None):
    """Raises Refused unless the request is signed as S3 wants it; returns
    the access key id.  `headers` maps lower-case names to values."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    query = dict(query_pairs)
    if "X-Amz-Algorithm" in query:
        try:
            access_key, scope = query["X-Amz-Credential"].split("/", 1)
            amz_date, signed = query["X-Amz-Date"], query["X-Amz-SignedHeaders"].split(";")
            expires, provided = int(query["X-Amz-Expires"]), query["X-Amz-Signature"]
        except (KeyError, ValueError):
            raise Refused(400, "AuthorizationQueryParametersError", "malformed presigned query")
        token = query.get("X-Amz-Security-Token")
        signed_pairs = [(k, v) for k, v in query_pairs if k != "X-Amz-Signature"]
        payload_hash = UNSIGNED
    elif "authorization" in headers:
        m = re.fullmatch(r"AWS4-HMAC-SHA256 Credential=([^/,]+)/([^,]+), ?SignedHeaders=([^,]+), ?"
                         r"Signature=([0-9a-f]{64})", headers["authorization"])
        if not m:
            raise Refused(400, "AuthorizationHeaderMalformed", "malformed Authorization header")
        access_key, scope, signed, provided = m.group(1), m.group(2), m.group(3).split(";"), m.group(4)
        amz_date = headers.get("x-amz-date", "")
        token = headers.get("x-amz-security-token")
        signed_pairs = list(query_pairs)
        payload_hash = headers.get("x-amz-content-sha256")
        if payload_hash is None:
            raise Refused(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256")
        if payload_hash not in (UNSIGNED, EMPTY_SHA256):
            raise Refused(400, "XAmzContentSHA256Mismatch", "x-amz-content-sha256 does not match the payload")
        for needed in ("host", "x-amz-date", "x-amz-content-sha256") + (("x-amz-security-token",) if token else ()):
            if needed not in signed:
                raise Refused(403, "AccessDenied", f"{needed} must be signed")
        expires = 15 * 60
    else:
        raise Refused(403, "AccessDenied", "Access Denied")
    if access_key not in KEYS:
        raise Refused(403, "InvalidAccessKeyId",
                      "The AWS Access Key Id you provided does not exist in our records.")
    secret, wanted_token = KEYS[access_key]
    if token != wanted_token:
        raise Refused(403, "InvalidToken", "The provided token is malformed or otherwise invalid.")
    scope_parts = scope.split("/")
    if len(scope_parts) == 4 and scope_parts[1] != REGION:  # S3 names the region it wants
        raise Refused(400, "AuthorizationHeaderMalformed",
                      f"the region '{scope_parts[1]}' is wrong; expecting '{REGION}'")
    if scope != f"{amz_date[:8]}/{REGION}/s3/aws4_request":
        raise Refused(403, "SignatureDoesNotMatch", "credential scope does not match the date")
    try:
        stamp = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        raise Refused(403, "AccessDenied", "AWS authentication requires a valid x-amz-date")
    if "X-Amz-Algorithm" in query:
        if now > stamp + datetime.timedelta(seconds=expires):
            raise Refused(403, "AccessDenied", "Request has expired")
    elif abs((now - stamp).total_seconds()) > expires:
        raise Refused(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.")
    expected = signature(secret, method, raw_path, signed_pairs, headers, signed, payload_hash, amz_date, scope)
    if not hmac.compare_digest(expected, provided):
        raise Refused(403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you provided.")
    return access_key


# The server ---------------------------------------------------------------

@dataclass
class Request:
    method: str
    path: str
    query: str
    headers: dict = field(default_factory=dict)
    status: int = 0


_FORWARDED = ("range", "if-none-match", "if-modified-since", "if-unmodified-since")
_RELAYED = ("content-type", "content-range", "etag", "last-modified", "accept-ranges")


def _error_body(code, message):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message></Error>").encode()


def _trim_range(wanted, status, body, relayed):
    """s3rver drops a range's end when it is 0 ("bytes=0-0" comes back as the
    whole object from 0); S3 sends exactly the bytes asked for."""
    m = re.fullmatch(r"bytes=(\d+)-(\d+)", wanted or "")
    if status != 206 or not m:
        return body, relayed
    start, end = int(m.group(1)), int(m.group(2))
    got = dict((k.lower(), v) for k, v in relayed).get("content-range", "")
    r = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", got)
    if not r or int(r.group(1)) != start or int(r.group(2)) <= end:
        return body, relayed
    fixed = [(k, v) for k, v in relayed if k.lower() != "content-range"]
    fixed.append(("Content-Range", f"bytes {start}-{end}/{r.group(3)}"))
    return body[:end - start + 1], fixed


class _Gate(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, upstream_port):
        super().__init__(("127.0.0.1", 0), _GateHandler)
        self.upstream_port = upstream_port
        self.requests = []
        self.lock = threading.Lock()


class _GateHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, headers, body, head_only):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def _handle(self):
        raw_path, _, raw_query = self.path.partition("?")
        pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        headers = {k.lower(): v for k, v in self.headers.items()}
        record = Request(self.command, raw_path, raw_query, headers)
        with self.server.lock:
            self.server.requests.append(record)
        head_only = self.command == "HEAD"
        try:
            check_request(self.command, raw_path, pairs, headers)
        except Refused as refused:
            record.status = refused.status
            self._send(refused.status, [("Content-Type", "application/xml")],
                       _error_body(refused.code, refused.message), head_only)
            return
        upstream = http.client.HTTPConnection("127.0.0.1", self.server.upstream_port, timeout=60)
        try:
            upstream.request(self.command, raw_path,
                             headers={k: v for k, v in headers.items() if k in _FORWARDED})
            reply = upstream.getresponse()
            body = reply.read()
            status = reply.status
            relayed = [(k, v) for k, v in reply.getheaders() if k.lower() in _RELAYED]
        finally:
            upstream.close()
        body, relayed = _trim_range(headers.get("range"), status, body, relayed)
        # s3rver ignores If-Match; S3 answers 412 when the ETag differs.
        etag = reply.getheader("ETag")
        wanted = headers.get("if-match")
        if wanted is not None and status in (200, 206) and wanted != "*" and wanted != etag:
            status, relayed = 412, [("Content-Type", "application/xml")]
            body = _error_body("PreconditionFailed", "At least one of the pre-conditions you specified did not hold")
        record.status = status
        self._send(status, relayed, b"" if head_only and status >= 400 else body, head_only)

    do_GET = _handle
    do_HEAD = _handle


class S3Server:
    """s3rver behind the signature gate; a context manager.  With `tls` (a
    remote_servers.TestCA) the gate speaks https with the CA's certificate
    for 127.0.0.1."""

    def __init__(self, tls=None):
        require_s3rver()
        self.dir = tempfile.mkdtemp(prefix="s3server.")
        self.process = subprocess.Popen(
            [S3RVER, "-d", os.path.join(self.dir, "data"), "-a", "127.0.0.1", "-p", "0", "--no-vhost-buckets"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.upstream_port = None
        for line in self.process.stdout:  # s3rver prints its address once it listens
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.upstream_port = int(m.group(1))
                break
        if self.upstream_port is None:
            self.process.wait(timeout=60)
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError("s3rver did not start")
        # Keep reading its log so that it never blocks on a full pipe.
        self._drain = threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True)
        self._drain.start()
        self.gate = _Gate(self.upstream_port)
        scheme = remote_servers.serve_tls(self.gate, tls) if tls is not None else "http"
        self._serving = threading.Thread(target=self.gate.serve_forever, daemon=True)
        self._serving.start()
        self.endpoint = f"{scheme}://127.0.0.1:{self.gate.server_address[1]}"

    @property
    def requests(self):
        with self.gate.lock:
            return list(self.gate.requests)

    def clear_requests(self):
        with self.gate.lock:
            self.gate.requests.clear()

    def _upstream(self, method, path, body=b""):
        connection = http.client.HTTPConnection("127.0.0.1", self.upstream_port, timeout=60)
        try:
            connection.request(method, path, body=body)
            reply = connection.getresponse()
            reply.read()
            if reply.status not in (200, 204):
                raise RuntimeError(f"s3rver: {method} {path}: HTTP {reply.status}")
        finally:
            connection.close()

    def create_bucket(self, bucket):
        self._upstream("PUT", "/" + bucket)

    def put_object(self, bucket, key, data):
        self._upstream("PUT", f"/{bucket}/{urllib.parse.quote(key, safe='-._~/')}", data)

    def delete_object(self, bucket, key):
        self._upstream("DELETE", f"/{bucket}/{urllib.parse.quote(key, safe='-._~/')}")

    def object_url(self, bucket, key):
        """The path-style URL of an object through the gate."""
        return f"{self.endpoint}/{bucket}/{urllib.parse.quote(key, safe='-._~/')}"

    def close(self):
        self.gate.shutdown()
        self.gate.server_close()
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
