"""Images in S3-compatible object storage: s3:// names and presigned URLs
read through the remote file table (tests/programs/remote_image_copy), against
s3rver behind the suite's signature-checking gate (s3_server.py).

Every case runs the helper as a user would, with the AWS variables and HOME
of its own, and looks at the bytes, the exit status, the error line and the
requests the server saw.
"""

import datetime
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import harness
import remote_servers
import s3_server
from s3_server import KEYS, S3Server

BUCKET = "disks"
KEY = "vm base/disk+1.img"  # a space and a plus: both must be encoded and signed
GOOD_ID = "AKIDS3TEST"
TEMP_ID = "ASIATEMPKEY"
SECRETS = [secret for secret, _ in KEYS.values()] + [token for _, token in KEYS.values() if token]


class SignatureGate(unittest.TestCase):
    """The gate itself must refuse what S3 refuses, or the cases below prove
    nothing: AWS's published "GET Object" example passes, any change fails."""

    EXAMPLE = dict(
        method="GET", raw_path="/test.txt", query_pairs=[],
        headers={"host": "examplebucket.s3.amazonaws.com", "range": "bytes=0-9",
                 "x-amz-content-sha256": s3_server.EMPTY_SHA256, "x-amz-date": "20130524T000000Z",
                 "authorization": "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                                  "aws4_request,SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                                  "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"})
    NOW = datetime.datetime(2013, 5, 24, 0, 5, tzinfo=datetime.timezone.utc)

    def setUp(self):
        KEYS["AKIAIOSFODNN7EXAMPLE"] = ("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", None)
        self.addCleanup(KEYS.pop, "AKIAIOSFODNN7EXAMPLE")

    def check(self, **changes):
        request = {**self.EXAMPLE, **changes}
        return s3_server.check_request(request["method"], request["raw_path"], request["query_pairs"],
                                       request["headers"], now=changes.pop("now", self.NOW))

    def test_published_example_passes_and_changes_fail(self):
        self.assertEqual(self.check(), "AKIAIOSFODNN7EXAMPLE")
        headers = self.EXAMPLE["headers"]
        cases = {
            "path": dict(raw_path="/test.txT"),
            "method": dict(method="HEAD"),
            "signed header": dict(headers={**headers, "range": "bytes=0-10"}),
            "date": dict(headers={**headers, "x-amz-date": "20130524T000001Z"}),
            "unsigned payload hash": dict(headers={**headers, "x-amz-content-sha256": s3_server.UNSIGNED}),
            "stale clock": dict(now=self.NOW + datetime.timedelta(hours=1)),
        }
        for name, change in cases.items():
            with self.subTest(name):
                with self.assertRaises(s3_server.Refused) as refused:
                    self.check(**change)
                self.assertEqual(refused.exception.status, 403)

    def test_presigned_query_round_trip(self):
        url = urllib.parse.urlsplit(s3_server.presign("http://127.0.0.1:1/b/k%20x", GOOD_ID, expires=60))
        path, pairs = url.path, urllib.parse.parse_qsl(url.query)
        self.assertEqual(s3_server.check_request("GET", path, pairs, {"host": "127.0.0.1:1"}), GOOD_ID)
        tampered = [(k, v + "0" if k == "X-Amz-Expires" else v) for k, v in pairs]
        with self.assertRaises(s3_server.Refused):
            s3_server.check_request("GET", path, tampered, {"host": "127.0.0.1:1"})


class S3Read(harness.ToolTest):
    """One server and one packed image for the class; each case reads it."""

    @classmethod
    def setUpClass(cls):
        harness.require(("dsktool", harness.DSKTOOL), "remote_image_copy")
        s3_server.require_s3rver()
        cls.s3 = S3Server()
        cls.s3.create_bucket(BUCKET)
        cls.data = harness.mixed(320)  # 1.25 MiB, the class geometry
        cls.s3.put_object(BUCKET, KEY, cls.pack_once(cls.data))

    @classmethod
    def tearDownClass(cls):
        cls.s3.close()

    @staticmethod
    def pack_once(data):
        """The bytes of `data` packed with dsktool."""
        setup = harness.ToolTest("run")
        setup.setUp()
        try:
            with open(setup.pack("disk", data), "rb") as f:
                return f.read()
        finally:
            setup.doCleanups()

    def setUp(self):
        super().setUp()
        self.s3.clear_requests()

    def env(self, **variables):
        """An environment without the caller's AWS settings or home."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_") and k.lower() != "no_proxy"}
        env.update(HOME=self.dir, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
        env.update(variables)
        return env

    def extra_options(self):
        """Options every run of the reader gets in this class."""
        return []

    def read(self, name, env, *options):
        out = self.path("out.raw")
        if os.path.exists(out):
            os.unlink(out)
        result = harness.run([harness.program("remote_image_copy"), "--s3-endpoint", self.s3.endpoint, "--s3-path-style",
                              "--retries", "1", *self.extra_options(), *options, name, out], env=env)
        return result, out

    def assert_reads(self, name, env, *options):
        result, out = self.read(name, env, *options)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(self.read_file(out), self.data)

    def read_file(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assert_refused(self, name, env, status, *options):
        """Opening fails with exit 4 and an error naming the HTTP status and
        no credential, token or signature."""
        result, _ = self.read(name, env, *options)
        stderr = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 4, stderr)
        self.assertIn(str(status), stderr)
        for secret in SECRETS + ["X-Amz-Signature", "X-Amz-Credential", "Signature="]:
            self.assertNotIn(secret, stderr)
        return stderr

    def env_key(self, key_id, **more):
        return self.env(AWS_ACCESS_KEY_ID=key_id, AWS_SECRET_ACCESS_KEY=KEYS[key_id][0], **more)

    def credentials_file(self, text):
        path = self.write("credentials", text.encode())
        return path

    def test_reads_the_image_path_style_with_environment_credentials(self):
        self.assert_reads(f"s3://{BUCKET}/{KEY}", self.env_key(GOOD_ID))
        requests = self.s3.requests
        self.assertTrue(requests)
        for r in requests:
            self.assertEqual(r.path, "/disks/vm%20base/disk%2B1.img")
            self.assertIn(f"Credential={GOOD_ID}/", r.headers["authorization"])
            self.assertIn(r.status, (200, 206))
        self.assertTrue(any("range" in r.headers for r in requests))

    def test_profiles_and_their_order_against_the_environment(self):
        creds = self.credentials_file(
            f"[default]\naws_access_key_id = {GOOD_ID}\naws_secret_access_key = {KEYS[GOOD_ID][0]}\n\n"
            f"[bad]\naws_access_key_id = {GOOD_ID}\naws_secret_access_key = wrong{KEYS[GOOD_ID][0]}\n")
        name = f"s3://{BUCKET}/{KEY}"
        # The default profile, from the default place (~/.aws/credentials).
        os.makedirs(self.path(".aws"))
        os.link(creds, self.path(".aws/credentials"))
        self.assert_reads(name, self.env())
        # AWS_SHARED_CREDENTIALS_FILE names the file; AWS_PROFILE the profile.
        shared = dict(AWS_SHARED_CREDENTIALS_FILE=creds)
        self.assert_refused(name, self.env(AWS_PROFILE="bad", **shared), 403)
        # The key variables outrank AWS_PROFILE ...
        self.assert_reads(name, self.env_key(GOOD_ID, AWS_PROFILE="bad", **shared))
        # ... and a profile named in the options outranks the key variables.
        wrong_env = self.env(AWS_ACCESS_KEY_ID=GOOD_ID, AWS_SECRET_ACCESS_KEY="nope", **shared)
        self.assert_reads(name, wrong_env, "--s3-profile", "default")
        self.assert_refused(name, wrong_env, 403)
        # A named profile that is not there is an error before any request.
        self.s3.clear_requests()
        result, _ = self.read(name, self.env(**shared), "--s3-profile", "missing")
        self.assertEqual(result.returncode, 4)
        self.assertIn(b"profile 'missing' not found", result.stderr)
        self.assertEqual(self.s3.requests, [])

    def test_session_token_is_sent_and_signed(self):
        token = KEYS[TEMP_ID][1]
        self.assert_reads(f"s3://{BUCKET}/{KEY}", self.env_key(TEMP_ID, AWS_SESSION_TOKEN=token))
        for r in self.s3.requests:
            self.assertEqual(r.headers.get("x-amz-security-token"), token)
            self.assertIn("x-amz-security-token", r.headers["authorization"])
        # A temporary key without its token is refused.
        stderr = self.assert_refused(f"s3://{BUCKET}/{KEY}", self.env_key(TEMP_ID), 403)
        self.assertNotIn(token, stderr)

    def test_wrong_credentials_are_a_clear_403(self):
        name = f"s3://{BUCKET}/{KEY}"
        for label, env in {
            "wrong secret": self.env(AWS_ACCESS_KEY_ID=GOOD_ID, AWS_SECRET_ACCESS_KEY=KEYS[TEMP_ID][0]),
            "unknown key": self.env(AWS_ACCESS_KEY_ID="AKIDUNKNOWN", AWS_SECRET_ACCESS_KEY=KEYS[GOOD_ID][0]),
            "no credentials": self.env(),
        }.items():
            with self.subTest(label):
                stderr = self.assert_refused(name, env, 403)
                self.assertIn("disks", stderr)  # the object is named, its bucket at least
        # A request signed for another region is malformed to S3, not forbidden.
        self.assert_refused(name, self.env_key(GOOD_ID, AWS_REGION="eu-west-1"), 400)

    def test_missing_key_is_a_404(self):
        stderr = self.assert_refused(f"s3://{BUCKET}/no/such.img", self.env_key(GOOD_ID), 404)
        self.assertIn("such.img", stderr)

    def test_object_replaced_while_open_fails_the_read(self):
        """Every range is pinned to the ETag seen at open: once the object is
        replaced, reads fail; they never return bytes of the new version."""
        key = "replaced.img"
        self.s3.put_object(BUCKET, key, self.pack_once(self.data))
        self.addCleanup(self.s3.delete_object, BUCKET, key)
        out = self.path("out.raw")
        args = [harness.program("remote_image_copy"), "--s3-endpoint", self.s3.endpoint, "--s3-path-style",
                "--retries", "1", "--readahead", "0", "--pause", *self.extra_options(),
                f"s3://{BUCKET}/{key}", out]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env_key(GOOD_ID))
        try:
            self.assertEqual(proc.stdout.readline(), b"opened\n")
            self.s3.put_object(BUCKET, key, self.pack_once(harness.noise(len(self.data))))
            _, stderr = proc.communicate(b"go\n", timeout=harness.TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 1, stderr)
        self.assertIn(b"changed", stderr)
        self.assertTrue(any(r.status == 412 and r.headers.get("if-match") for r in self.s3.requests))

    def test_presigned_url_reads_without_credentials(self):
        url = s3_server.presign(self.s3.object_url(BUCKET, KEY), GOOD_ID)
        # No credentials in the environment: the query carries the signature.
        self.assert_reads(url, self.env())
        for r in self.s3.requests:
            self.assertIn("X-Amz-Signature=", r.query)
            self.assertNotIn("authorization", r.headers)

    def test_presigned_failures_hide_the_signature(self):
        past = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=2)
        expired = s3_server.presign(self.s3.object_url(BUCKET, KEY), GOOD_ID, expires=60, now=past)
        missing = s3_server.presign(self.s3.object_url(BUCKET, "gone.img"), GOOD_ID)
        for url, status in ((expired, 403), (missing, 404)):
            with self.subTest(status=status):
                signature = url.rsplit("X-Amz-Signature=", 1)[1]
                stderr = self.assert_refused(url, self.env(), status)
                self.assertNotIn(signature, stderr)
                self.assertNotIn(GOOD_ID, stderr)


class S3ReadHttps(S3Read):
    """The same store behind https with a test CA: s3:// names on an https
    endpoint and presigned https URLs, both verified against the CA."""

    @classmethod
    def setUpClass(cls):
        harness.require(("dsktool", harness.DSKTOOL), "remote_image_copy")
        s3_server.require_s3rver()
        cls.ca_dir = tempfile.mkdtemp(prefix="s3ca.")
        cls.ca = remote_servers.TestCA(cls.ca_dir)
        cls.s3 = S3Server(tls=cls.ca)
        cls.s3.create_bucket(BUCKET)
        cls.data = harness.mixed(320)
        cls.s3.put_object(BUCKET, KEY, cls.pack_once(cls.data))

    @classmethod
    def tearDownClass(cls):
        cls.s3.close()
        shutil.rmtree(cls.ca_dir, ignore_errors=True)

    # The cases above run again over https; these are its own.
    def extra_options(self):
        return ["--ca-file", self.ca.ca_file]

    def test_certificates_are_verified(self):
        url = s3_server.presign(self.s3.object_url(BUCKET, KEY), GOOD_ID)
        for name, env in ((url, self.env()), (f"s3://{BUCKET}/{KEY}", self.env_key(GOOD_ID))):
            with self.subTest(name=name[:5]):
                out = self.path("out.raw")
                result = harness.run([harness.program("remote_image_copy"), "--s3-endpoint", self.s3.endpoint,
                                      "--s3-path-style", "--retries", "0", name, out], env=env)
                stderr = result.stderr.decode(errors="replace")
                self.assertEqual(result.returncode, 4, stderr)
                self.assertIn("certificate", stderr.lower())
                for secret in SECRETS + ["X-Amz-Signature", "X-Amz-Credential"]:
                    self.assertNotIn(secret, stderr)
                # --insecure is the explicit way past an unknown authority.
                result = harness.run([harness.program("remote_image_copy"), "--s3-endpoint", self.s3.endpoint,
                                      "--s3-path-style", "--insecure", name, out], env=env)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
