"""What the end-to-end tests of images named by URL share: a directory of
packed images served by remote_servers.RemoteServers for a whole test
module, and a test case with a scratch directory of its own.

    servers, root = serve_images("remote-images-", geometry,
                                 {"disk": data, "raw": (data, ["--compression", "none"])})
    ...
    stop_serving(servers, root)

Each image NAME is packed from NAME.raw (its bytes) into NAME.img in the
served directory; the raw files are served too.
"""

import os
import shutil
import tempfile
import unittest

import harness as h
import remote_servers


def serve_images(prefix, geometry, images):
    """Packs `images` ({name: bytes or (bytes, pack options)}) and serves
    them; skips the module when dsktool or the servers are missing."""
    if not h.DSKTOOL or not os.access(h.DSKTOOL, os.X_OK):
        raise unittest.SkipTest("dsktool not built")
    why = remote_servers.available()
    if why:
        raise unittest.SkipTest(why)
    root = tempfile.mkdtemp(prefix=prefix)
    try:
        for name, entry in images.items():
            data, options = entry if isinstance(entry, tuple) else (entry, [])
            source = os.path.join(root, name + ".raw")
            with open(source, "wb") as f:
                f.write(data)
            r = h.dsktool("pack", "-q", "--geometry", ",".join(map(str, geometry)), *options, source,
                          os.path.join(root, name + ".img"))
            if r.returncode != 0:
                raise RuntimeError(r.stderr.decode())
        return remote_servers.RemoteServers(root), root
    except BaseException:
        shutil.rmtree(root, ignore_errors=True)
        raise


def stop_serving(servers, root):
    if servers is not None:
        servers.stop()
    if root is not None:
        shutil.rmtree(root, ignore_errors=True)


class ScratchCase(unittest.TestCase):
    """A case with a scratch directory of its own, removed after it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="remote-case-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(name, "rb") as f:
            return f.read()

    def assert_ok(self, r):
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
