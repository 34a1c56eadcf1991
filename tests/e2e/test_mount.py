"""dsktool mount: the disk as one file, disk.img, in a FUSE file system.

Where /dev/fuse cannot be used (no device, no permission, no fusermount3),
the tests say why and are reported as skipped, never as passed.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import test_serve as h


def setUpModule():
    h.skip_all_unless_dsktool()


class MountProcess:
    """`dsktool mount` in the foreground, as a child process."""

    def __init__(self, image, mountpoint, *extra):
        self.mountpoint = mountpoint
        self.proc = subprocess.Popen([h.DSKTOOL, "mount", image, mountpoint, *extra],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.ready = self._wait_mounted()

    def _wait_mounted(self):
        # The mount is ready when disk.img appears; a failed mount ends the
        # process.  Bounded: a mount that never comes is a failure.
        for _ in range(300):
            if self.proc.poll() is not None:
                return False
            if os.path.ismount(self.mountpoint) and os.path.exists(self.disk):
                return True
            time.sleep(0.05)
        return False

    @property
    def disk(self):
        return os.path.join(self.mountpoint, "disk.img")

    def unmount(self):
        """Unmounts with fusermount3 and returns (exit status, stderr)."""
        if self.proc.poll() is None:
            subprocess.run(["fusermount3", "-u", self.mountpoint], capture_output=True,
                           timeout=60)
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait(timeout=60)
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stderr.close()
        return rc, err

    def stop(self, sig):
        self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=60)
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stderr.close()
        return rc, err


def fuse_unusable():
    """Why FUSE cannot be used here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse does not exist"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is not readable and writable"
    if shutil.which("fusermount3") is None:
        return "fusermount3 is not installed"
    return None


class Mount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = fuse_unusable()
        if why:
            print("SKIPPED-ALL: cannot mount with FUSE here: %s" % why, flush=True)
            raise unittest.SkipTest(why)
        cls.shared = tempfile.mkdtemp(prefix="mount-test-")
        cls.source = os.path.join(cls.shared, "source.raw")
        cls.data = h.make_source(cls.source, 8192, seed=31)
        cls.image = os.path.join(cls.shared, "source.img")
        h.dskpak(cls.source, cls.image, 16, 16, 32)
        why = cls.probe_mount()
        if why:
            shutil.rmtree(cls.shared, ignore_errors=True)
            print("SKIPPED-ALL: cannot mount with FUSE here: %s" % why, flush=True)
            raise unittest.SkipTest(why)

    @classmethod
    def probe_mount(cls):
        """Mounts once: None when FUSE works here, otherwise the reason.
        Only the mount itself failing counts; any other failure is left for
        the tests to report."""
        point = tempfile.mkdtemp(prefix="probe-", dir=cls.shared)
        m = MountProcess(cls.image, point)
        ready = m.ready
        rc, err = m.unmount()
        if ready or "cannot mount" not in err:
            return None
        return "exit %s: %s" % (rc, err.strip())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        self.mountpoint = tempfile.mkdtemp(prefix="mnt-", dir=self.shared)
        self.mounts = []

    def tearDown(self):
        for m in self.mounts:
            if m.proc.poll() is None:
                m.unmount()
            if not m.proc.stderr.closed:
                m.proc.stderr.close()

    def mount(self, image, *extra):
        m = MountProcess(image, self.mountpoint, *extra)
        self.mounts.append(m)
        if not m.ready:
            rc, err = m.unmount()
            self.fail("mount did not come up (exit %s): %s" % (rc, err))
        return m

    def assert_clean(self, rc, err):
        self.assertEqual(rc, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.assertNotIn("runtime error", err)

    def test_disk_img_matches_the_source(self):
        m = self.mount(self.image)
        self.assertEqual(os.listdir(self.mountpoint), ["disk.img"])
        self.assertEqual(os.path.getsize(m.disk), len(self.data))
        result = subprocess.run(["cmp", self.source, m.disk], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        # Unaligned reads through the page cache and around it.
        with open(m.disk, "rb", buffering=0) as f:
            f.seek(12345)
            self.assertEqual(f.read(7777), self.data[12345:12345 + 7777])
            f.seek(len(self.data) - 3)
            self.assertEqual(f.read(100), self.data[-3:])
        self.assert_clean(*m.unmount())

    def test_read_only_unless_writable(self):
        m = self.mount(self.image)
        with self.assertRaises(OSError):
            with open(m.disk, "r+b") as f:
                f.write(b"x")
        self.assert_clean(*m.unmount())

    def test_writes_go_to_the_child_and_persist(self):
        if not h.have_pack_diff():
            self.skipTest("the pack_diff test program was not built")
        with open(self.image, "rb") as f:
            parent_before = f.read()
        child = os.path.join(self.shared, "child.img")
        h.pack_diff(self.source, child, self.image, 16, 16, 32, flags=h.FLAG_WRITABLE)
        m = self.mount(child, "--parent", self.image, "--writable")
        model = bytearray(self.data)
        with open(m.disk, "r+b", buffering=0) as f:
            for offset, data in ((4000, b"\xab" * 300), (8190, b"\xcd" * 5000), (1, b"!")):
                f.seek(offset)
                f.write(data)
                model[offset:offset + len(data)] = data
            os.fsync(f.fileno())
        self.assert_clean(*m.stop(signal.SIGTERM))
        m = self.mount(child, "--parent", self.image)
        with open(m.disk, "rb") as f:
            self.assertTrue(f.read() == bytes(model), "disk.img differs after remount")
        self.assert_clean(*m.unmount())
        with open(self.image, "rb") as f:
            self.assertTrue(f.read() == parent_before, "the parent file changed")

    def test_file_tools_read_and_write_a_fat_disk(self):
        # A FAT file system on the disk: mtools reads its files straight out
        # of the mounted disk.img, and a file copied in through a writable
        # mount is there after the image is served again.
        missing = h.tools_missing("mformat", "mcopy", "mdir", "file")
        if missing or not h.have_pack_diff():
            self.skipTest("not available: %s" % " ".join(missing or ["pack_diff"]))
        raw = os.path.join(self.shared, "fat.raw")
        with open(raw, "wb") as f:
            f.truncate(8 << 20)
        h.run(["mformat", "-i", raw, "-t", "32", "-h", "16", "-s", "32", "::"])
        blob = os.path.join(self.shared, "blob.bin")
        with open(blob, "wb") as f:
            f.write(h.random_bytes(300000, 77))
        h.run(["mcopy", "-i", raw, blob, "::blob.bin"])
        image = os.path.join(self.shared, "fat.img")
        h.pack_diff(raw, image, None, 32, 16, 32, flags=h.FLAG_WRITABLE)

        m = self.mount(image, "--writable")
        self.assertIn(b"FAT", h.run(["file", m.disk]).stdout)
        out = os.path.join(self.shared, "blob.out")
        h.run(["mcopy", "-n", "-i", m.disk, "::blob.bin", out])
        self.assertEqual(h.run(["cmp", blob, out]).returncode, 0)
        note = os.path.join(self.shared, "note.txt")
        with open(note, "wb") as f:
            f.write(b"written through the mount\n")
        h.run(["mcopy", "-i", m.disk, note, "::note.txt"])
        self.assert_clean(*m.unmount())

        m = self.mount(image)
        listing = h.run(["mdir", "-i", m.disk, "::"]).stdout
        self.assertIn(b"note", listing)
        self.assertIn(b"blob", listing)
        back = os.path.join(self.shared, "note.out")
        h.run(["mcopy", "-n", "-i", m.disk, "::note.txt", back])
        with open(back, "rb") as f:
            self.assertEqual(f.read(), b"written through the mount\n")
        self.assert_clean(*m.unmount())

    def test_mount_failure_is_reported(self):
        result = subprocess.run([h.DSKTOOL, "mount", self.image,
                                 os.path.join(self.shared, "no-such-dir")],
                                capture_output=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"dsktool mount:", result.stderr)



class HelperEnvironment(unittest.TestCase):
    """The fusermount3 that libfuse runs to mount without privileges gets
    the search path and the locale, never the credentials of dsktool's
    environment.  In a user namespace of its own dsktool's mount(2) is
    refused, so libfuse runs fusermount3 (whose mount is refused too);
    strace shows the environment each program was started with."""

    SECRETS = {"AWS_ACCESS_KEY_ID": "AKIDHELPERTEST", "AWS_SECRET_ACCESS_KEY": "helper-test-secret",
               "AWS_SESSION_TOKEN": "helper-test-token",
               "https_proxy": "http://user:helper-test-password@127.0.0.1:9"}

    def test_fusermount3_gets_no_credentials(self):
        missing = h.tools_missing("strace", "unshare", "fusermount3")
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        with tempfile.TemporaryDirectory(prefix="helper-env-") as work:
            source, image = os.path.join(work, "s.raw"), os.path.join(work, "s.img")
            h.make_source(source, 512, seed=3)
            h.dskpak(source, image, 1, 16, 32)
            mountpoint, trace = os.path.join(work, "mnt"), os.path.join(work, "trace")
            os.mkdir(mountpoint)
            result = subprocess.run(
                ["unshare", "--user", "--map-root-user", "strace", "-f", "-qq", "-o", trace,
                 "-e", "trace=execve", "-v", "-s", "65536", h.DSKTOOL, "mount", image, mountpoint],
                capture_output=True, timeout=120, env=dict(os.environ, **self.SECRETS))
            started = []
            if os.path.exists(trace):
                with open(trace) as f:
                    started = [line for line in f if 'execve("' in line]
            if not started:
                self.skipTest("no user namespace or no tracing here: %s"
                              % result.stderr.decode(errors="replace").strip())
            if os.path.ismount(mountpoint):
                subprocess.run(["fusermount3", "-u", mountpoint], timeout=60)
                self.fail("the mount was expected to be refused in a user namespace")
        self.assertIn(b"cannot mount", result.stderr)
        self.assertTrue(any(value in started[0] for value in self.SECRETS.values()),
                        "dsktool itself was started with the credentials")
        helpers = [line for line in started if "fusermount3" in line.split("[", 1)[0]]
        if not helpers:
            self.skipTest("libfuse ran no fusermount3 here")
        for line in helpers:
            for name, value in self.SECRETS.items():
                self.assertNotIn(value, line, name)
                self.assertNotIn(name + "=", line)
            self.assertIn('"PATH=', line)


if __name__ == "__main__":
    unittest.main()
