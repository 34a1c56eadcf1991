"""The plumbing every end-to-end test of the tools shares: where the built
programs are, running them, deterministic sample data, a scratch directory
per test, and the exit statuses of dsktool (docs/dsktool.md).

The tests run the built programs as processes on real files.  ctest passes
the programs' paths in the environment: DSKPAK, DSKTOOL, BUILD_DIR (helper
programs of tests/programs are in BUILD_DIR/tests) and SOURCE_DIR.
"""

import os
import pty
import random
import shutil
import subprocess
import tempfile
import unittest

DSKPAK = os.environ.get("DSKPAK", "")
DSKTOOL = os.environ.get("DSKTOOL", "")
BUILD_DIR = os.environ.get("BUILD_DIR", "")
SOURCE_DIR = os.environ.get("SOURCE_DIR", "")
TIMEOUT = 600
# The programs carry a sanitizer (ctest passes the build's setting): each
# process costs several times more, so the tests that repeat one path over
# many generated inputs take a sample of those inputs there.
SANITIZED = bool(os.environ.get("DISKIMAGE_SANITIZE"))

# dsktool's exit statuses; some numbers mean two things, each in the
# subcommand named.
OK = 0              # success; verify: intact; compare: the same; check: clean
FAILED = 1          # failure; verify: damaged; compare: they differ; in use
USAGE = 2           # a command line that cannot be parsed
CHECK_DAMAGED = 2   # check: damaged
MODIFIED = 3        # verify: intact but written since packing
DEAD_BYTES = 3      # check: clean but dead bytes
CANNOT_OPEN = 4     # an input cannot be opened
INCOMPLETE = 5      # check: left by an interrupted or failed pack


def program(name):
    """Path of a helper program built from tests/programs/<name>.cpp."""
    return os.path.join(BUILD_DIR, "tests", name)


def require(*wanted):
    """Skips the whole module unless every (name, path) pair is an
    executable; `wanted` names helpers by name alone too."""
    pairs = [w if isinstance(w, tuple) else (w, program(w)) for w in wanted]
    missing = [f"{name} ({path or 'not set'})" for name, path in pairs
               if not path or not os.access(path, os.X_OK)]
    if missing:
        print("SKIPPED-ALL: programs not built: " + ", ".join(missing), flush=True)
        raise unittest.SkipTest("programs not built")


def require_programs(*names):
    """Skips the whole module unless dskpak and the named helpers exist."""
    require(("dskpak", DSKPAK), *names)


def run(args, cwd=None, stdin=None, input=None, env=None):
    """Runs a program to its end; stdout and stderr are captured."""
    kw = {"input": input} if input is not None else {"stdin": stdin}
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=TIMEOUT, check=False,
                          env=env, **kw)


def dsktool(*args, **kw):
    return run([DSKTOOL, *args], **kw)


# Deterministic sample data ------------------------------------------------

def zeros(n):
    return bytes(n)


def noise(n, seed=1):
    return random.Random(seed).randbytes(n)


_WORDS = (b"sector cylinder head track boot partition table volume label "
          b"directory cluster file system kernel driver the a of and to in").split()


def text(n, seed=2):
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += rng.choice(_WORDS) + rng.choice([b" ", b" ", b"\n", b", "])
    return bytes(out[:n])


def mixed(blocks, seed=3, block_bytes=4096):
    """Blocks of zeros, noise, text, a repeated byte and half-and-half."""
    rng = random.Random(seed)
    out = bytearray()
    for i in range(blocks):
        kind = i % 5
        if kind == 0:
            out += zeros(block_bytes)
        elif kind == 1:
            out += noise(block_bytes, seed=rng.randrange(1 << 30))
        elif kind == 2:
            out += text(block_bytes, seed=rng.randrange(1 << 30))
        elif kind == 3:
            out += bytes([rng.randrange(256)]) * block_bytes
        else:
            half = block_bytes // 2
            out += noise(half, seed=rng.randrange(1 << 30)) + zeros(block_bytes - half)
    return bytes(out)


class TempDirTest(unittest.TestCase):
    """A test with a fresh scratch directory, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dsk-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def listing(self):
        """The names in the scratch directory, sorted."""
        return sorted(os.listdir(self.dir))


def geometry_arg(geometry):
    """"C,H,S" for --geometry."""
    return ",".join(str(n) for n in geometry)


class ToolTest(TempDirTest):
    """A scratch-directory test that runs dsktool; GEOMETRY is the geometry
    pack() uses unless told otherwise."""

    GEOMETRY = (40, 4, 16)  # 2560 sectors = 320 blocks of 8 sectors

    def dsktool(self, *args, **kw):
        return run([DSKTOOL, *args], **kw)

    def ok(self, *args, **kw):
        """Runs dsktool and requires exit status 0."""
        result = self.dsktool(*args, **kw)
        self.assertEqual(result.returncode, OK, result.stderr.decode(errors="replace"))
        return result

    def pack(self, name, data, *options, geometry=None):
        """Packs `data` as NAME.img with `dsktool pack`; returns its path."""
        source = self.write(name + ".raw", data)
        image = self.path(name + ".img")
        self.ok("pack", source, image, "--geometry", geometry_arg(geometry or self.GEOMETRY), *options)
        return image


def run_on_terminal(args, stdout_too=False):
    """Runs a program with standard error (and, with stdout_too, standard
    output) on a pseudo-terminal; returns (exit status, what reached the
    terminal)."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([str(a) for a in args], stderr=slave,
                                stdout=slave if stdout_too else subprocess.DEVNULL)
        os.close(slave)
        slave = -1
        seen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closes with the program
                break
            if not chunk:
                break
            seen += chunk
        return proc.wait(timeout=TIMEOUT), seen
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
