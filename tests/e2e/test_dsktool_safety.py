"""End-to-end tests of the tools' failure paths: the ordinary mistakes a
user makes (swapped arguments, pipes, a geometry that does not fit, an
interrupted or failed run, a full disk, damaged or rewritten data) and what
dskpak and dsktool now do about each, with the exact messages and exit
statuses of the table in MISTAKES.

Images are made by the tools and by the independent writer of imagefile.py
(for a header length other than 76, the modified flag, and an image left
incomplete by an interrupted pack).
"""

import hashlib
import json
import os
import resource
import signal
import struct
import subprocess
import time
import unittest

import imagefile
from harness import (CANNOT_OPEN, DSKPAK, DSKTOOL, FAILED, INCOMPLETE, MODIFIED, OK,
                     TIMEOUT, USAGE, ToolTest, geometry_arg, mixed, noise, program, require, run, run_on_terminal)

GEOMETRY = (40, 4, 16)  # 2560 sectors = 320 blocks of 8 sectors
DISK_BYTES = 40 * 4 * 16 * 512
FLAGS_AT = 16           # offset of the header's flags field


def setUpModule():
    require(("dskpak", DSKPAK), ("dsktool", DSKTOOL), "write_sectors")


def set_flags(path, flags):
    with open(path, "r+b") as f:
        f.seek(FLAGS_AT)
        f.write(struct.pack(">I", flags))


def read_flags(path):
    with open(path, "rb") as f:
        f.seek(FLAGS_AT)
        return struct.unpack(">I", f.read(4))[0]


class SafetyTest(ToolTest):
    def assert_no_temporaries(self):
        leftovers = [n for n in self.listing() if n.startswith(".dsk-tmp-")]
        self.assertEqual(leftovers, [])


# The mistakes, the exact message (on standard error, after "dsktool: "
# for dsktool) and the exit status.  Built by MistakeTableTest below, one
# row per case; {dir} is the scratch directory.
MISTAKES = [
    ("dskpak with swapped arguments",
     "input file {dir}/disk.img is already a disk image (did you swap the arguments?)", 1),
    ("pack with swapped arguments",
     "input file {dir}/disk.img is already a disk image (did you swap the arguments?)", FAILED),
    ("pack over a file that is not an image",
     "refusing to replace {dir}/notes.txt: it exists and is not a disk image (give --force to replace it)",
     FAILED),
    ("flatten over a file that is not an image",
     "refusing to replace {dir}/notes.txt: it exists and is not a disk image (give --force to replace it)",
     FAILED),
    ("pack with --strict of a source longer than the geometry",
     "refusing to pack (--strict): {dir}/disk.raw holds 1310720 bytes from the offset on, the geometry "
     "20,4,16 655360 bytes: the last 655360 bytes are left out", FAILED),
    ("pack of a stream without --geometry",
     "cannot choose a geometry for -: its size is not known (it is a stream); give --geometry C,H,S",
     USAGE),
    ("flatten of data that no longer matches its digest",
     "{dir}/bad.img's data does not match its stored digest (stored {stored}, read {read}): not "
     "flattened; give --ignore-digest to flatten it anyway", FAILED),
    ("info of a missing image", "cannot open {dir}/missing.img: no such file (errno 2)",
     CANNOT_OPEN),
    ("verify of a file that is not an image",
     "cannot open {dir}/disk.raw: the file is not a disk image (code 5)", CANNOT_OPEN),
    ("extract of a difference image without its parent",
     "{dir}/child.img is a difference image: give its parent with --parent", CANNOT_OPEN),
    ("a chain given in the wrong order",
     "cannot open {dir}/disk.img with parent {dir}/child.img: the image's parent digest does not match "
     "(code 12)", CANNOT_OPEN),
    ("an unknown subcommand",
     'unknown subcommand "bogus"; the subcommands are: info, verify, extract, pack, flatten, check, '
     "create, amend, reseal, compare, map, commit, rebase, serve, mount", USAGE),
]


class MistakeTableTest(SafetyTest):
    """Every row of MISTAKES, run for real: the exact message, the status,
    and no file created or changed."""

    def test_every_mistake_gives_its_message_and_status(self):
        disk = mixed(320, seed=1)
        raw = self.write("disk.raw", disk)
        image = self.pack("disk", disk)
        child = self.pack("child", disk[:4096] + noise(4096, seed=2) + disk[8192:], "--parent", image)
        notes = self.write("notes.txt", b"my notes\n")
        long_raw = self.write("long.raw", disk[:1310720])
        bad = self.pack("bad", disk)
        parsed = imagefile.Image(bad)
        offset, length = parsed.entries[2]
        fake = imagefile.compress_block(bytes(4096))
        raw_bad = bytearray(self.read(bad))
        # Block 2 now inflates to zeros: still a valid stored form, other data.
        raw_bad[offset:offset + len(fake)] = fake
        at = imagefile.HEADER_SIZE + 2 * imagefile.ENTRY_SIZE
        raw_bad[at:at + imagefile.ENTRY_SIZE] = imagefile.encode_entry(offset, len(fake))
        with open(bad, "wb") as f:
            f.write(raw_bad)
        os.rename(long_raw, raw)  # disk.raw is now 1310720 bytes
        read_md5 = hashlib.md5(disk[:8192] + bytes(4096) + disk[12288:]).hexdigest()
        d = self.dir
        runs = {
            "dskpak with swapped arguments": ([DSKPAK, image, self.path("x.raw"), 0, 20, 4, 16], ""),
            "pack with swapped arguments": ([DSKTOOL, "pack", image, self.path("x.raw"), "--geometry", "20,4,16"],
                                            "dsktool: "),
            "pack over a file that is not an image": ([DSKTOOL, "pack", raw, notes, "--geometry", "40,4,16"],
                                                      "dsktool: "),
            "flatten over a file that is not an image": ([DSKTOOL, "flatten", image, notes], "dsktool: "),
            "pack with --strict of a source longer than the geometry":
                ([DSKTOOL, "pack", raw, self.path("x.img"), "--geometry", "20,4,16", "--strict"], "dsktool: "),
            "pack of a stream without --geometry": ([DSKTOOL, "pack", "-", self.path("x.img")], "dsktool: "),
            "flatten of data that no longer matches its digest":
                ([DSKTOOL, "flatten", bad, self.path("x.img")], "dsktool: "),
            "info of a missing image": ([DSKTOOL, "info", self.path("missing.img")], "dsktool: "),
            "verify of a file that is not an image": ([DSKTOOL, "verify", raw], "dsktool: "),
            "extract of a difference image without its parent":
                ([DSKTOOL, "extract", child, self.path("x.raw")], "dsktool: "),
            "a chain given in the wrong order":
                ([DSKTOOL, "extract", image, self.path("x.raw"), "--parent", child], "dsktool: "),
            "an unknown subcommand": ([DSKTOOL, "bogus"], "dsktool: "),
        }
        before = {n: self.read(self.path(n)) for n in self.listing()}
        for name, text, status in MISTAKES:
            with self.subTest(name):
                args, prefix = runs[name]
                result = run(args, input=b"" if "-" in args else None)
                message = prefix + text.format(dir=d, stored=parsed.header.md5.hex(), read=read_md5)
                self.assertIn(message.encode() + b"\n", result.stderr)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual({n: self.read(self.path(n)) for n in self.listing()}, before)

    def test_wrong_order_names_the_child_and_the_parent_given(self):
        disk = mixed(64, seed=4)
        base = self.pack("base", disk)
        child = self.pack("child", noise(4096, seed=5) + disk[4096:], "--parent", base)
        grand = self.pack("grand", noise(8192, seed=6) + disk[8192:], "--parent", child, "--parent", base)
        result = self.dsktool("extract", grand, self.path("o.raw"), "--parent", base, "--parent", child)
        self.assertEqual(result.returncode, CANNOT_OPEN)
        self.assertIn(f"cannot open {base} with parent {child}".encode(), result.stderr)


class SwappedArgumentsTest(SafetyTest):
    def test_an_image_given_as_the_source_is_refused_before_anything_is_created(self):
        disk = mixed(320, seed=7)
        image = self.pack("disk", disk)
        dump = self.write("dump.raw", disk)
        packed = self.read(image)
        cases = [
            ([DSKPAK, image, dump, 0, *GEOMETRY], b""),
            ([DSKTOOL, "pack", image, dump, "--geometry", geometry_arg(GEOMETRY)], b"dsktool: "),
            ([DSKTOOL, "pack", image, self.path("new.img"), "--geometry", geometry_arg(GEOMETRY)], b"dsktool: "),
        ]
        for args, prefix in cases:
            with self.subTest(args[0:2]):
                result = run(args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.splitlines()[-1],
                                 prefix + f"input file {image} is already a disk image "
                                 "(did you swap the arguments?)".encode())
                self.assertEqual(self.read(dump), disk)
                self.assertEqual(self.read(image), packed)
                self.assertFalse(os.path.exists(self.path("new.img")))
                self.assert_no_temporaries()

    def test_pack_replaces_a_file_that_is_not_an_image_only_with_force(self):
        disk = mixed(320, seed=8)
        source = self.write("disk.raw", disk)
        target = self.write("precious.raw", b"do not lose me")
        result = self.dsktool("pack", source, target, "--geometry", geometry_arg(GEOMETRY))
        self.assertEqual(result.returncode, FAILED)
        self.assertEqual(self.read(target), b"do not lose me")
        self.ok("pack", source, target, "--geometry", geometry_arg(GEOMETRY), "--force")
        self.assertEqual(self.read(target), imagefile.pack(disk, 0, *GEOMETRY))
        # An existing image is replaced without --force, as before.
        self.ok("pack", source, target, "--geometry", geometry_arg(GEOMETRY), "--block-size", "16")
        self.assertEqual(imagefile.Image(target).header.block_size, 16)


class ReplaceTest(SafetyTest):
    def test_an_existing_output_is_replaced_by_name_never_written_in_place(self):
        # Another name of the old file (a hard link) keeps the old bytes: the
        # new data went to a new file that took the name.  A symbolic link
        # to the target stays a link to the replaced file.
        disk = mixed(320, seed=9)
        source = self.write("disk.raw", disk)
        image = self.pack("disk", disk)
        packed = self.read(image)
        cases = [
            ("extract", [DSKTOOL, "extract", image, "{out}"], disk),
            ("pack --force", [DSKTOOL, "pack", source, "{out}", "--geometry", geometry_arg(GEOMETRY), "--force"],
             packed),
            ("dskpak", [DSKPAK, source, "{out}", 0, *GEOMETRY], packed),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                for n in ("target.out", "other-name.out", "link.out"):
                    if os.path.lexists(self.path(n)):
                        os.remove(self.path(n))
                target = self.write("target.out", b"the old target" * 1000)
                os.link(target, self.path("other-name.out"))
                os.symlink("target.out", self.path("link.out"))
                for out in (target, self.path("link.out")):
                    result = run([a.format(out=out) if isinstance(a, str) else a for a in args])
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(self.read(target), expected)
                self.assertEqual(self.read(self.path("other-name.out")), b"the old target" * 1000)
                self.assertTrue(os.path.islink(self.path("link.out")))
                self.assert_no_temporaries()


class StreamTest(SafetyTest):
    """Sources that cannot seek are read in order: the image equals the one
    packed from the file."""

    def setUp(self):
        super().setUp()
        # 300 of 320 blocks, the last one short: an absent tail too.
        self.disk = mixed(300, seed=9)[:300 * 4096 - 1000]
        self.raw = self.write("disk.raw", self.disk)
        self.expected = imagefile.pack(self.disk, 0, *GEOMETRY)

    def feed(self, args, pass_fds=()):
        """Runs args with the disk written into a pipe on standard input."""
        proc = subprocess.Popen([str(a) for a in args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, pass_fds=pass_fds)
        out, err = proc.communicate(self.disk, timeout=TIMEOUT)
        return proc.returncode, out, err

    def test_pipe_as_dash_dev_stdin_and_dskpak_give_the_image_of_the_file(self):
        cases = [
            ("dash", [DSKTOOL, "pack", "-", "{out}", "--geometry", geometry_arg(GEOMETRY)]),
            ("dev-stdin", [DSKTOOL, "pack", "/dev/stdin", "{out}", "--geometry", geometry_arg(GEOMETRY)]),
            ("offset", [DSKTOOL, "pack", "-", "{out}", "--geometry", geometry_arg(GEOMETRY), "--threads", "3"]),
            ("dskpak", [DSKPAK, "/dev/stdin", "{out}", 0, *GEOMETRY]),
        ]
        for name, args in cases:
            with self.subTest(name):
                out = self.path(name + ".img")
                status, _, err = self.feed([a.format(out=out) if isinstance(a, str) else a for a in args])
                self.assertEqual(status, 0, err)
                self.assertEqual(self.read(out), self.expected)
                # The short stream is reported once it has ended.
                self.assertIn(b"blocks 300 to 319 will be absent (an absent tail)", err)

    def test_stream_with_an_offset_skips_its_first_bytes(self):
        prefix = noise(1536, seed=3)
        proc = subprocess.run([DSKTOOL, "pack", "-", self.path("o.img"), "--geometry", geometry_arg(GEOMETRY),
                               "--offset", "1536"], input=prefix + self.disk, capture_output=True,
                              timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.read(self.path("o.img")), self.expected)

    def test_process_substitution(self):
        read_end, write_end = os.pipe()
        try:
            proc = subprocess.Popen([DSKTOOL, "pack", f"/dev/fd/{read_end}", self.path("p.img"),
                                     "--geometry", geometry_arg(GEOMETRY)], pass_fds=(read_end,),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            os.close(read_end)
            read_end = -1
            with os.fdopen(write_end, "wb") as w:
                write_end = -1
                w.write(self.disk)
            _, err = proc.communicate(timeout=TIMEOUT)
        finally:
            for fd in (read_end, write_end):
                if fd >= 0:
                    os.close(fd)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(self.read(self.path("p.img")), self.expected)
        self.assertEqual(self.ok("verify", self.path("p.img")).stdout.splitlines()[-1], b"verdict: intact")


class GeometryTest(SafetyTest):
    def test_a_source_that_does_not_fit_is_reported_and_refused_with_strict(self):
        disk = mixed(320, seed=10)
        source = self.write("disk.raw", disk)
        cases = [
            ("smaller geometry", "20,4,16",
             f"{source} holds 1310720 bytes from the offset on, the geometry 20,4,16 655360 bytes: "
             "the last 655360 bytes are left out"),
            ("larger geometry", "80,4,16",
             f"{source} holds 1310720 bytes from the offset on, the geometry 80,4,16 2621440 bytes: "
             "blocks 320 to 639 will be absent (an absent tail)"),
        ]
        for name, geometry, warning in cases:
            with self.subTest(name):
                out = self.path(name.replace(" ", "-") + ".img")
                result = self.ok("pack", source, out, "--geometry", geometry)
                self.assertEqual(result.stderr, f"dsktool: warning: {warning}\n".encode())
                refused = self.dsktool("pack", source, out + "2", "--geometry", geometry, "--strict")
                self.assertEqual(refused.returncode, FAILED)
                self.assertEqual(refused.stderr, f"dsktool: refusing to pack (--strict): {warning}\n".encode())
                self.assertFalse(os.path.exists(out + "2"))
        exact = self.ok("pack", source, self.path("exact.img"), "--geometry", geometry_arg(GEOMETRY), "--strict")
        self.assertEqual(exact.stderr, b"")

    def test_dskpak_keeps_its_texts_and_warns_on_standard_error(self):
        disk = mixed(320, seed=11)
        source = self.write("disk.raw", disk)
        out = self.path("d.img")
        result = run([DSKPAK, source, out, 0, 20, 4, 16])
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(f"Input file:   {source}\n".encode()))
        self.assertNotIn(b"warning", result.stdout)
        self.assertEqual(result.stderr,
                         f"dskpak: warning: {source} holds 1310720 bytes from the offset on, the geometry "
                         "20,4,16 655360 bytes: the last 655360 bytes are left out\n".encode())

    def test_without_geometry_a_standard_translation_covers_the_source(self):
        cases = [
            # (bytes, chosen geometry)
            (16 * 63 * 512 * 10, (10, 16, 63)),
            (16 * 63 * 512 * 10 + 1, (11, 16, 63)),
            (1024 * 16 * 63 * 512 + 512, (65, 255, 63)),
        ]
        for size, geometry in cases:
            with self.subTest(size=size):
                source = self.path("sparse.raw")
                with open(source, "wb") as f:
                    f.truncate(size)
                    f.seek(size - 1)
                    f.write(b"\x01")
                out = self.path("auto.img")
                result = self.ok("pack", source, out)
                self.assertIn(f"dsktool: geometry {geometry_arg(geometry)} chosen for the {size} bytes of "
                              f"{source}".encode(), result.stderr)
                h = imagefile.Image(out).header
                self.assertEqual((h.cylinders, h.heads, h.sectors), geometry)
                extracted = self.path("auto.raw")
                self.ok("extract", out, extracted)
                # Up to the source's last byte; the rest of its block is zeros
                # (the blocks after it are an absent tail).
                with open(extracted, "rb") as f:
                    f.seek(size - 1)
                    self.assertEqual(f.read(1), b"\x01")
                    rest = f.read()
                    self.assertLess(len(rest), 4096)
                    self.assertEqual(rest, bytes(len(rest)))
                self.assertEqual(self.ok("--quiet", "pack", source, self.path("q.img")).stderr.count(b"chosen"),
                                 0)


class InterruptTest(SafetyTest):
    """SIGINT and SIGTERM in the middle of a run: the temporary file goes,
    an existing target stays as it was."""

    def start_on_a_fifo(self, args_for, data_first):
        """Starts the program with its input a named pipe, writes
        `data_first` into it and waits for the temporary output to appear;
        returns the process and the pipe's open writing end."""
        fifo = self.path("in.fifo")
        os.mkfifo(fifo)
        proc = subprocess.Popen([str(a) for a in args_for(fifo)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        writer = open(fifo, "wb")
        writer.write(data_first)
        writer.flush()
        deadline = time.monotonic() + TIMEOUT
        while not any(n.startswith(".dsk-tmp-") for n in self.listing()):
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.stderr else b"")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        return proc, writer

    def test_pack_and_dskpak_interrupted_leave_no_file_and_the_old_image(self):
        disk = mixed(320, seed=12)
        old = self.pack("target", mixed(320, seed=13))
        kept = self.read(old)
        runs = [
            ("dskpak", lambda src: [DSKPAK, src, old, 0, *GEOMETRY], signal.SIGINT),
            ("pack", lambda src: [DSKTOOL, "pack", src, old, "--geometry", geometry_arg(GEOMETRY)], signal.SIGINT),
            ("pack SIGTERM", lambda src: [DSKTOOL, "pack", src, old, "--geometry", geometry_arg(GEOMETRY)],
             signal.SIGTERM),
        ]
        for name, args_for, sig in runs:
            with self.subTest(name):
                proc, writer = self.start_on_a_fifo(args_for, disk[:100 * 4096])
                proc.send_signal(sig)
                status = proc.wait(timeout=TIMEOUT)
                writer.close()
                proc.stderr.close()
                os.remove(self.path("in.fifo"))
                self.assertEqual(status, -sig)
                self.assertEqual(self.read(old), kept)
                self.assert_no_temporaries()

    def test_extract_and_flatten_interrupted_leave_no_partial_output(self):
        # The image itself comes through a named pipe: the tools read it in
        # order, so the run stalls where the writer stops.
        disk = mixed(320, seed=14)
        image = self.pack("disk", disk, "--compression", "none")
        data = self.read(image)
        target = self.write("target.out", b"the old target")
        for name, args in [("extract", ["extract", "{fifo}", target]),
                           ("flatten", ["flatten", "{fifo}", target, "--force", "--threads", "1"])]:
            with self.subTest(name):
                proc, writer = self.start_on_a_fifo(
                    lambda fifo: [DSKTOOL, *[a.format(fifo=fifo) for a in args]], data[:len(data) // 2])
                proc.send_signal(signal.SIGINT)
                status = proc.wait(timeout=TIMEOUT)
                writer.close()
                proc.stderr.close()
                os.remove(self.path("in.fifo"))
                self.assertEqual(status, -signal.SIGINT)
                self.assertEqual(self.read(target), b"the old target")
                self.assert_no_temporaries()


def file_size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class DiskFullTest(SafetyTest):
    """A write that fails (here past the file-size limit, as on a full
    disk): a message, a failure status, no partial output."""

    def run_limited(self, args, limit=200000):
        return subprocess.run([str(a) for a in args], capture_output=True, timeout=TIMEOUT,
                              preexec_fn=file_size_limit(limit))

    def test_every_writer_fails_with_a_message_and_leaves_nothing(self):
        disk = mixed(320, seed=15)
        source = self.write("disk.raw", disk)
        image = self.pack("disk", disk)
        old = self.write("old.out", b"old")
        cases = [
            ("dskpak", [DSKPAK, source, old, 0, *GEOMETRY], b"Error during compression: 10\n", b"stdout"),
            ("pack", [DSKTOOL, "pack", source, old, "--geometry", geometry_arg(GEOMETRY), "--force"],
             b"dsktool: cannot write " + old.encode() + b": a write was short", b"stderr"),
            ("extract", [DSKTOOL, "extract", image, old],
             b"dsktool: cannot write " + old.encode() + b": file too large (errno 27)\n", b"stderr"),
            ("flatten", [DSKTOOL, "flatten", image, old, "--force"],
             b"dsktool: cannot write " + old.encode() + b": a write was short", b"stderr"),
        ]
        for name, args, text, stream in cases:
            with self.subTest(name):
                result = self.run_limited(args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(text, result.stdout if stream == b"stdout" else result.stderr)
                self.assertEqual(self.read(old), b"old")
                self.assert_no_temporaries()

    def test_an_image_left_by_an_interrupted_pack_is_incomplete_for_check(self):
        disk = mixed(320, seed=16)
        # What an interrupted pack left before atomic outputs: the created
        # header (writable, all-zero md5) and the first 100 blocks.
        full = imagefile.pack(disk[:100 * 4096], 0, *GEOMETRY, flags=imagefile.FLAG_WRITABLE)
        h = imagefile.Header.decode(full)
        h.md5 = bytes(16)
        partial = self.write("partial.img", h.encode() + full[imagefile.HEADER_SIZE:])
        result = self.dsktool("check", partial)
        self.assertEqual(result.returncode, INCOMPLETE, result.stdout)
        self.assertEqual(result.stdout.splitlines()[-3:],
                         [b"incomplete: all-zero digest and blocks 100 to 319 absent "
                          b"(left by an interrupted or failed pack)",
                          b"dead space: 0 bytes", b"check: incomplete"])
        report = json.loads(self.dsktool("check", partial, "--json").stdout)
        self.assertEqual((report["verdict"], report["status"], report["absent_from"]), ("incomplete", 5, 100))
        # extract does not pass the partial data off as the disk.
        extracted = self.dsktool("extract", partial, self.path("p.raw"))
        self.assertEqual(extracted.returncode, FAILED)
        self.assertEqual(extracted.stderr, f"dsktool: cannot extract {partial}: it is incomplete (all-zero "
                         "digest, blocks 100 to 319 absent): left by an interrupted or failed pack\n".encode())
        self.assertFalse(os.path.exists(self.path("p.raw")))
        # A finished pack of a short source has an absent tail too, and is clean.
        short = self.pack("short", disk[:100 * 4096])
        self.assertEqual(self.dsktool("check", short).returncode, OK)


class DigestTest(SafetyTest):
    def test_verify_tells_modified_from_damaged_and_still_checks_the_rest(self):
        disk = mixed(320, seed=17)
        image = self.pack("disk", disk, "--writable")
        data = noise(512, seed=18)
        run([program("write_sectors"), image, 40, self.write("s.bin", data)])
        set_flags(image, read_flags(image) | imagefile.FLAG_MODIFIED)
        result = self.dsktool("verify", image)
        self.assertEqual(result.returncode, MODIFIED, result.stdout)
        lines = result.stdout.decode().splitlines()
        now = hashlib.md5(disk[:40 * 512] + data + disk[41 * 512:]).hexdigest()
        self.assertEqual(lines[0], f"image {image}: modified since packing (flag 0x4): stored md5 "
                         f"{imagefile.Image(image).header.md5.hex()}, data now {now}")
        self.assertEqual(lines[-1], f"verdict: modified since packing: {image} was written since its "
                         "digest was made (flag 0x4)")
        report = json.loads(self.dsktool("verify", image, "--json").stdout)
        self.assertEqual((report["verdict"], report["status"], report["chain"][0]["state"]),
                         ("modified since packing", MODIFIED, "modified"))
        # Without the flag the same image is damaged.
        set_flags(image, read_flags(image) & ~imagefile.FLAG_MODIFIED)
        self.assertEqual(self.dsktool("verify", image).returncode, FAILED)
        # With the flag, an unreadable block is still damage.
        set_flags(image, read_flags(image) | imagefile.FLAG_MODIFIED)
        parsed = imagefile.Image(image)
        offset, length = parsed.entries[7]
        raw = bytearray(self.read(image))
        raw[offset:offset + length] = b"\xff" * length
        with open(image, "wb") as f:
            f.write(raw)
        damaged = self.dsktool("verify", image)
        self.assertEqual(damaged.returncode, FAILED)
        self.assertIn(b"block 7 cannot be read", damaged.stdout)

    def test_verify_warns_when_a_parent_was_written(self):
        disk = mixed(64, seed=19)
        base = self.pack("base", disk, "--writable", geometry=(8, 4, 16))
        child = self.pack("child", noise(4096, seed=20) + disk[4096:], "--parent", base, geometry=(8, 4, 16))
        set_flags(base, read_flags(base) | imagefile.FLAG_MODIFIED)
        result = self.dsktool("verify", child, "--parent", base)
        self.assertEqual(result.returncode, MODIFIED)
        self.assertIn(f"dsktool: warning: parent {base} was written since its digest was made (flag 0x4): "
                      "the images above it may read data that changed under them\n".encode(), result.stderr)

    def test_flatten_fails_on_a_digest_mismatch_unless_told(self):
        disk = mixed(320, seed=21)
        image = self.pack("disk", disk, "--writable")
        changed = noise(512, seed=22)
        run([program("write_sectors"), image, 100, self.write("s.bin", changed)])
        out = self.path("flat.img")
        result = self.dsktool("flatten", image, out)
        self.assertEqual(result.returncode, FAILED)
        self.assertIn(b"does not match its stored digest", result.stderr)
        self.assertFalse(os.path.exists(out))
        self.assert_no_temporaries()
        result = self.ok("flatten", image, out, "--ignore-digest")
        self.assertIn(b"flattened anyway (--ignore-digest)", result.stderr)
        new_disk = disk[:100 * 512] + changed + disk[101 * 512:]
        self.assertEqual(self.read(out), imagefile.pack(new_disk, 0, *GEOMETRY))


class HeaderLengthTest(SafetyTest):
    """A valid image whose header length is 80: the map starts at 80."""

    def test_every_tool_reads_the_map_at_the_stored_length(self):
        disk = mixed(320, seed=23)[:300 * 4096]
        image = self.write("long.img", imagefile.pack(disk, 0, *GEOMETRY, header_length=80))
        verify = self.dsktool("verify", image)
        self.assertEqual((verify.returncode, verify.stdout.splitlines()[-1]), (OK, b"verdict: intact"))
        check = self.dsktool("check", image)
        self.assertEqual((check.returncode, check.stdout.splitlines()),
                         (OK, [b"dead space: 0 bytes", b"check: clean"]))
        info = json.loads(self.ok("info", image, "--json").stdout)
        self.assertEqual((info["header_length"], info["dead_bytes"], info["blocks"]["present"]), (80, 0, 300))
        out = self.path("long.raw")
        self.ok("extract", image, out)
        self.assertEqual(self.read(out), disk)
        flat = self.path("flat.img")
        self.ok("flatten", image, flat)
        self.assertEqual(self.read(flat), imagefile.pack(disk, 0, *GEOMETRY))


class ProgressTest(SafetyTest):
    def test_result_lines_start_on_a_line_of_their_own(self):
        disk = b"".join(noise(1 << 20, seed=s) for s in range(48))
        image = self.pack("big", disk, geometry=(96, 16, 64))
        status, seen = run_on_terminal([DSKTOOL, "verify", image], stdout_too=True)
        self.assertEqual(status, OK)
        for line in (b"image ", b"verdict: intact"):
            at = seen.index(line)
            self.assertTrue(at == 0 or seen[:at].endswith((b"\n", b"\x1b[K")), seen[max(0, at - 40):at + 20])


if __name__ == "__main__":
    unittest.main()
