"""End-to-end tests of what dsktool says when a newcomer gets something
wrong: why an input cannot be opened (missing, a missing parent, no
permission, a read-only file system, a directory, in use and by whom), a
command line it cannot parse, a mistyped subcommand, a mountpoint that is
one of the images, raw disk bytes bound for a terminal, a --strict pack
whose size no geometry holds.  ERRORS is the table, beside the safety
table of test_dsktool_safety.py: the exact message on standard error
(after "dsktool: ") and the exit status, and the same status from every
subcommand for the same cause.

Then what dsktool says about damage without drowning the user: check of a
truncated image summarises by kind, info warns, verify of an image with no
block present names no block range.
"""

import os
import http.server
import re
import shutil
import subprocess
import threading
import unittest

import imagefile
from harness import (CANNOT_OPEN, CHECK_DAMAGED, DSKTOOL, FAILED, OK, TIMEOUT, USAGE, ToolTest,
                     mixed, noise, require, run, run_on_terminal)

SUBCOMMANDS = ("info, verify, extract, pack, flatten, check, create, amend, reseal, compare, map, "
               "commit, rebase, serve, mount")


def setUpModule():
    require(("dsktool", DSKTOOL))


def without_root_reads(args):
    """`args` run without root's right to read every file: as root, with
    the two capabilities that override file modes dropped (from the
    inherited and the bounding set, so that exec does not give them back).
    The user stays root, so a checkout in a private home directory still
    runs."""
    if os.geteuid() != 0:
        return args
    caps = "-dac_override,-dac_read_search"
    return ["setpriv", f"--inh-caps={caps}", f"--bounding-set={caps}", *args]


def on_read_only_mount(directory, args):
    """`args` run with `directory` bind-mounted read-only over itself, in a
    mount namespace of their own (root only)."""
    script = 'mount --bind "$0" "$0" && mount -o remount,ro,bind "$0" "$0" && exec "$@"'
    return ["unshare", "-m", "sh", "-c", script, directory, *args]


def read_only_mounts_work(directory):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = run(on_read_only_mount(directory, ["sh", "-c", 'test ! -w "$0" || touch "$0/.w" 2>/dev/null; '
                                                           'test ! -e "$0/.w"', directory]))
    return probe.returncode == 0


# The mistakes: (name, the message after "dsktool: ", the exit status).
# {dir} is the scratch directory, {pid} the server holding served.img.
ERRORS = [
    ("info of a missing image", "cannot open {dir}/missing.img: no such file (errno 2)", CANNOT_OPEN),
    ("extract with a parent that is not there",
     "cannot open parent {dir}/gone.img of {dir}/child.img: no such file (errno 2)", CANNOT_OPEN),
    ("verify of an image whose parent was moved",
     "cannot open parent {dir}/moved.img of {dir}/grand.img: no such file (errno 2)", CANNOT_OPEN),
    ("info of an image the user may not read", "cannot open {dir}/private.img: permission denied (errno 13)",
     CANNOT_OPEN),
    ("amend on a read-only file system",
     "cannot open {dir}/ro/disk.img: read-only file system (errno 30)", CANNOT_OPEN),
    ("info of a directory", "cannot open {dir}/adir: it is a directory, not an image", CANNOT_OPEN),
    ("check of a directory", "cannot open {dir}/adir: it is a directory, not an image", CANNOT_OPEN),
    ("extract of a directory", "cannot open {dir}/adir: it is a directory, not an image", CANNOT_OPEN),
    ("pack of a directory", "cannot open {dir}/adir: it is a directory, not a raw disk dump", CANNOT_OPEN),
    ("info of an image being written", "cannot open {dir}/served.img: the file is in use by process {pid} (dsktool); "
     "give --force-share to read it while it is written", FAILED),
    ("extract of an image being written", "cannot open {dir}/served.img: the file is in use by process {pid} "
     "(dsktool); give --force-share to read it while it is written", FAILED),
    ("verify of an image being written", "cannot open {dir}/served.img: the file is in use by process {pid} "
     "(dsktool); give --force-share to read it while it is written", FAILED),
    ("check of an image being written", "cannot open {dir}/served.img: the file is in use by process {pid} "
     "(dsktool); give --force-share to read it while it is written", FAILED),
    ("amend of an image being written",
     "cannot open {dir}/served.img: the file is in use by process {pid} (dsktool)", FAILED),
    ("compare of an image being written",
     "cannot open {dir}/served.img: the file is in use by process {pid} (dsktool)", FAILED),
    ("pack onto an image being written",
     "cannot create {dir}/served.img: the file is in use by process {pid} (dsktool)", FAILED),
    ("flatten onto an image being written",
     "cannot create {dir}/served.img: the file is in use by process {pid} (dsktool)", FAILED),
    ("extract onto an image being written",
     "cannot create {dir}/served.img: the file is in use by process {pid} (dsktool)", FAILED),
    ("extract onto an image", "refusing to replace {dir}/spare.img: it is a disk image, and extract writes raw "
     "data (give --force to replace it)", FAILED),
    ("serve --writable of a read-only image",
     "cannot open {dir}/disk.img: the image does not allow writing (code 8); make it writable with dsktool amend "
     "{dir}/disk.img --writable, or give --overlay FILE to keep the writes in a new difference image", CANNOT_OPEN),
    ("compare of a difference image without its parent",
     "{dir}/child.img is a difference image: give its parent with --parent-b", CANNOT_OPEN),
    ("pack against a difference image without its parent",
     "{dir}/child.img is a difference image: give its parent with --parent", CANNOT_OPEN),
    ("pack with too many threads", "--threads: Value 100000 not in range 0 to 256", USAGE),
    ("a geometry of four numbers",
     "--geometry: give cylinders,heads,sectors per track as C,H,S (such as 20,16,63), not 1,2,3,4", USAGE),
    ("a geometry in another form",
     "--geometry: give cylinders,heads,sectors per track as C,H,S (such as 20,16,63), not 20x16x63", USAGE),
    ("a mistyped option", 'unknown option "--paren"; did you mean --parent?', USAGE),
    ("serve on a port beyond 65535", "--listen: '127.0.0.1:99999' is not HOST:PORT (a port is 0 to 65535)", USAGE),
    ("create of a negative size", "--size: give the disk's size in bytes, more than 0 (such as 10G), not -5", USAGE),
    ("create of a size beyond the format", "cannot create {dir}/big.img: a disk of 109951162777600 bytes does not "
     "fit the format (at most 2199020382720 bytes)", FAILED),
    ("mount on a regular file", "refusing to mount on {dir}/afile: it is not a directory (the disk appears as the "
     "file disk.img in it); give a directory", FAILED),
    ("a mistyped subcommand",
     'unknown subcommand "extrat"; did you mean extract? The subcommands are: ' + SUBCOMMANDS, USAGE),
    ("mount on the image itself",
     "refusing to mount on {dir}/disk.img: it is the image {dir}/disk.img (the mount would hide the file "
     "it serves); give a directory", FAILED),
    ("pack --strict of a size no geometry holds",
     "refusing to pack (--strict): no geometry holds exactly the 1000000 bytes of {dir}/odd.raw from the "
     "offset on (not a whole number of 512-byte sectors); give --geometry C,H,S, or leave out --strict for "
     "the geometry 2,16,63 and its warning", FAILED),
    ("info of an s3:// image with no credentials anywhere",
     "cannot open s3://bkt/disk.img: HTTP 403 Forbidden: no credentials were found in AWS_ACCESS_KEY_ID / "
     "AWS_SECRET_ACCESS_KEY, nor in profile 'default' of {dir}/.aws/credentials (no such file), so the "
     "request went unsigned", CANNOT_OPEN),
    ("info of a URL with a mistyped scheme",
     'cannot open htp://127.0.0.1/disk.img: unknown URL scheme "htp" (a URL starts with http://, https:// '
     "or s3://), and no file has that name", CANNOT_OPEN),
]


class Forbidding(http.server.BaseHTTPRequestHandler):
    """An object store that refuses every request unsigned, as S3 does."""

    def do_GET(self):
        body = b"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
        self.send_response(403)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def without_credentials(home, args):
    """`args` run with no AWS credentials in the environment and `home` as
    the home directory (which holds no ~/.aws)."""
    unset = [a for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                            "AWS_SHARED_CREDENTIALS_FILE", "http_proxy", "all_proxy", "ALL_PROXY")
             for a in ("-u", name)]
    return ["env", *unset, f"HOME={home}", "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1", *args]


class ErrorTableTest(ToolTest):
    """Every row of ERRORS, run for real: the exact line, the status, and
    no file of the scratch directory changed."""

    def test_every_mistake_says_why_with_its_status(self):
        disk = mixed(320, seed=1)
        image = self.pack("disk", disk)
        child = self.pack("child", disk[:4096] + noise(4096, seed=2) + disk[8192:], "--parent", image)
        moved = self.pack("moved", disk)
        # grand.img's parent is moved.img, which is then moved away.
        grand = self.pack("grand", noise(4096, seed=3) + disk[4096:], "--parent", moved)
        self.pack("private", disk)
        os.chmod(self.path("private.img"), 0)
        os.mkdir(self.path("adir"))
        os.mkdir(self.path("ro"))
        shutil.copy(image, self.path("ro/disk.img"))
        self.write("odd.raw", bytes(1000000))
        self.write("afile", b"not a directory\n")
        spare = self.pack("spare", disk)
        served = self.pack("served", disk, "--writable")
        server = subprocess.Popen([DSKTOOL, "serve", served, "--writable", "--unix", self.path("s.sock"),
                                   "--pidfile", self.path("s.pid")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(server.stderr.close)
        self.addCleanup(server.wait, TIMEOUT)
        self.addCleanup(server.terminate)
        server.stderr.readline()  # "serving ..." once it listens
        os.remove(self.path("moved.img"))
        store = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Forbidding)
        threading.Thread(target=store.serve_forever, daemon=True).start()
        self.addCleanup(store.server_close)
        self.addCleanup(store.shutdown)
        endpoint = f"http://127.0.0.1:{store.server_address[1]}"
        runs = {
            "info of a missing image": [DSKTOOL, "info", self.path("missing.img")],
            "extract with a parent that is not there":
                [DSKTOOL, "extract", child, self.path("x.raw"), "--parent", self.path("gone.img")],
            "verify of an image whose parent was moved": [DSKTOOL, "verify", grand, "--parent", moved],
            "info of an image the user may not read":
                without_root_reads([DSKTOOL, "info", self.path("private.img")]),
            "amend on a read-only file system":
                on_read_only_mount(self.path("ro"), [DSKTOOL, "amend", self.path("ro/disk.img"), "--writable"]),
            "info of a directory": [DSKTOOL, "info", self.path("adir")],
            "check of a directory": [DSKTOOL, "check", self.path("adir")],
            "extract of a directory": [DSKTOOL, "extract", self.path("adir"), self.path("x.raw")],
            "pack of a directory": [DSKTOOL, "pack", self.path("adir"), self.path("x.img")],
            "info of an image being written": [DSKTOOL, "info", served],
            "extract of an image being written": [DSKTOOL, "extract", served, self.path("x.raw")],
            "verify of an image being written": [DSKTOOL, "verify", served],
            "check of an image being written": [DSKTOOL, "check", served],
            "amend of an image being written": [DSKTOOL, "amend", served, "--read-only"],
            "compare of an image being written": [DSKTOOL, "compare", served, image],
            "pack onto an image being written": [DSKTOOL, "pack", self.path("odd.raw"), served],
            "flatten onto an image being written": [DSKTOOL, "flatten", child, served, "--parent", image],
            "extract onto an image being written": [DSKTOOL, "extract", image, served],
            "extract onto an image": [DSKTOOL, "extract", image, spare],
            "serve --writable of a read-only image": [DSKTOOL, "serve", image, "--writable",
                                                      "--unix", self.path("never.sock")],
            "compare of a difference image without its parent": [DSKTOOL, "compare", image, child],
            "pack against a difference image without its parent":
                [DSKTOOL, "pack", self.path("odd.raw"), self.path("x.img"), "--parent", child],
            "pack with too many threads": [DSKTOOL, "pack", self.path("odd.raw"), self.path("x.img"),
                                           "--threads", "100000"],
            "a geometry of four numbers": [DSKTOOL, "pack", image, self.path("x.img"), "--geometry", "1,2,3,4"],
            "a geometry in another form": [DSKTOOL, "pack", self.path("odd.raw"), self.path("x.img"),
                                           "--geometry", "20x16x63"],
            "a mistyped option": [DSKTOOL, "verify", child, "--paren", image],
            "serve on a port beyond 65535": [DSKTOOL, "serve", served, "--listen", "127.0.0.1:99999"],
            "create of a negative size": [DSKTOOL, "create", self.path("big.img"), "--size", "-5"],
            "create of a size beyond the format": [DSKTOOL, "create", self.path("big.img"), "--size", "100T"],
            "mount on a regular file": [DSKTOOL, "mount", image, self.path("afile")],
            "a mistyped subcommand": [DSKTOOL, "extrat", image, self.path("x.raw")],
            "mount on the image itself": [DSKTOOL, "mount", image, image],
            "pack --strict of a size no geometry holds":
                [DSKTOOL, "pack", self.path("odd.raw"), self.path("x.img"), "--strict"],
            "info of an s3:// image with no credentials anywhere":
                without_credentials(self.dir, [DSKTOOL, "info", "s3://bkt/disk.img", "--s3-endpoint", endpoint,
                                               "--s3-path-style", "--url-retries", "0"]),
            "info of a URL with a mistyped scheme": [DSKTOOL, "info", "htp://127.0.0.1/disk.img"],
        }
        can_mount_read_only = read_only_mounts_work(self.path("ro"))
        before = {n: self.read(self.path(n)) for n in self.listing()
                  if os.path.isfile(self.path(n)) and n not in ("s.sock",)}
        for name, text, status in ERRORS:
            with self.subTest(name):
                if name == "amend on a read-only file system" and not can_mount_read_only:
                    self.skipTest("no read-only bind mounts here")
                result = run(runs[name])
                if name.startswith("mount ") and b"mount is not available" in result.stderr:
                    self.skipTest("dsktool was built without FUSE")
                message = "dsktool: " + text.format(dir=self.dir, pid=server.pid)
                self.assertIn(message.encode() + b"\n", result.stderr)
                self.assertEqual(result.returncode, status, result.stderr)
        after = {n: self.read(self.path(n)) for n in before}
        self.assertEqual(after, before)

    def test_extract_refuses_a_terminal_unless_forced(self):
        image = self.pack("disk", mixed(8, seed=4), geometry=(1, 4, 16))
        status, seen = run_on_terminal([DSKTOOL, "extract", image, "-"], stdout_too=True)
        self.assertEqual(status, FAILED)
        self.assertIn(b"dsktool: refusing to write the raw disk to a terminal (standard output is one); "
                      b"redirect it to a file or a pipe, or give --force", seen)
        status, seen = run_on_terminal([DSKTOOL, "extract", image, "-", "--force"], stdout_too=True)
        self.assertEqual(status, OK)
        self.assertNotIn(b"refusing", seen)
        # Not a terminal: written as ever.
        self.assertEqual(self.ok("extract", image, "-").stdout, mixed(8, seed=4)[:1 * 4 * 16 * 512])


    def test_extract_replaces_an_image_only_when_forced(self):
        disk = mixed(8, seed=6)
        image = self.pack("disk", disk, geometry=(1, 4, 16))
        other = self.pack("other", mixed(8, seed=7), geometry=(1, 4, 16))
        kept = self.read(other)
        self.assertEqual(self.dsktool("extract", image, other).returncode, FAILED)
        self.assertEqual(self.read(other), kept)
        self.ok("extract", image, other, "--force")
        self.assertEqual(self.read(other), disk[:1 * 4 * 16 * 512])
        # Raw data over raw data needs nothing.
        self.ok("extract", image, other)


class StrictGeometryTest(ToolTest):
    def test_strict_derives_a_geometry_the_source_fills(self):
        cases = [
            (512000, "2,10,50"),                 # 1000 sectors: 10 heads x 50 sectors fill it
            (20 * 16 * 63 * 512, "20,16,63"),    # the standard translation, when it fits
            (509 * 512, "509,1,1"),              # a prime count of sectors: one sector a cylinder
        ]
        for size, geometry in cases:
            with self.subTest(size):
                source = self.write("s.raw", noise(size, seed=size % 97))
                result = self.ok("pack", source, self.path("s.img"), "--strict")
                self.assertIn(f"dsktool: geometry {geometry} chosen for the {size} bytes of {source}".encode(),
                              result.stderr)
                self.assertNotIn(b"warning", result.stderr)
                self.assertEqual(self.ok("extract", self.path("s.img"), "-").stdout, self.read(source))


class DamageReportTest(ToolTest):
    def truncated(self):
        """An image of 320 noise blocks, cut after its 100th stored block."""
        image = self.pack("disk", noise(320 * 4096, seed=5))
        entries = imagefile.Image(image).entries
        cut = entries[100][0]
        with open(image, "r+b") as f:
            f.truncate(cut)
        return image, cut, entries[-1][0] + entries[-1][1]

    def test_check_of_a_truncated_image_summarises_by_kind(self):
        image, cut, _ = self.truncated()
        result = self.dsktool("check", image)
        self.assertEqual(result.returncode, CHECK_DAMAGED)
        lines = result.stdout.decode().splitlines()
        listed = [line for line in lines if line.startswith("block ")]
        self.assertEqual(len(listed), 5)
        self.assertTrue(listed[0].startswith("block 100: stored at "), listed[0])
        self.assertIn("problems by kind (the first 5 of each are listed; --verbose lists all):", lines)
        self.assertIn("  220 x block N: stored at N with length N, beyond the end of the file", lines)
        self.assertEqual(lines[-1], "check: damaged, 220 problems")
        verbose = self.dsktool("check", "--verbose", image)
        self.assertEqual(verbose.returncode, CHECK_DAMAGED)
        self.assertEqual(len([x for x in verbose.stdout.splitlines() if x.startswith(b"block ")]), 220)
        self.assertNotIn(b"problems by kind", verbose.stdout)

    def test_info_warns_of_a_map_past_the_end_of_the_file(self):
        image, cut, reach = self.truncated()
        result = self.ok("info", image)
        self.assertIn(f"dsktool: warning: {image}'s block map points past the end of the file (stored blocks "
                      f"reach byte {reach}, the file holds {cut} bytes): it is truncated; dsktool check {image} "
                      f"lists the blocks\n".encode(), result.stderr)
        self.assertEqual(self.ok("info", image, "--json", "-q").stdout.count(b"points past the end"), 1)
        self.assertEqual(self.ok("info", self.pack("whole", mixed(8))).stderr, b"")

    def test_verify_of_an_image_with_no_block_present(self):
        empty = self.write("empty.raw", b"")
        image = self.path("empty.img")
        self.ok("pack", empty, image, "--geometry", "1,2,8", "-q")
        result = self.ok("verify", image)
        self.assertIn(f"image {image}: ok, absent tail: blocks 0 to 1 absent, digest covers no block "
                      f"(md5 d41d8cd98f00b204e9800998ecf8427e)\n".encode(), result.stdout)


class HelpStyleTest(ToolTest):
    """One style of help: lower-case descriptions, defaults in words (no
    CLI11 "=VALUE"), -q shown, the one exit-status paragraph."""

    def test_every_subcommand_help_has_one_style(self):
        for name in SUBCOMMANDS.split(", "):
            with self.subTest(name):
                text = self.ok(name, "--help").stdout.decode()
                description = text.splitlines()[0]
                self.assertTrue(description[0].islower(), description)
                self.assertIn("-q,--quiet", text)
                self.assertIn("Exit status (every subcommand):", text)
                options = text[text.index("Options:"):text.index("Exit status")]
                self.assertNotRegex(options, r"[A-Z]+=\S", "a CLI11 default instead of words")
                for line in options.splitlines():
                    words = line.strip()
                    if words.startswith("-") and "  " in words:
                        self.assertTrue(words.split("  ", 1)[1].strip()[0].islower(), line)
                # Every option but --help says its default, or that it is required.
                entries = re.split(r"\n  (?=-)", options.split("\n", 1)[1])
                for entry in entries:
                    if entry.lstrip().startswith("-h,--help"):
                        continue
                    self.assertRegex(entry, r"default|required|REQUIRED", entry)


if __name__ == "__main__":
    unittest.main()
