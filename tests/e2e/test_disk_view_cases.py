"""The disk-view case table (tests/fixtures/disk_view_cases.json) through
dsktool serve and the nbdkit plugin (one NBD client, nbd_answers() below)
and through `dsktool map --json`: the same chains must give the table's
bytes, the table's block status and its failures at every front-end.  The
library's own answers are checked in tests/unit/disk_view_cases_test.cpp,
the Python package's in python/tests/test_disk_view_cases.py.
"""

import json
import os
import subprocess
import sys
import unittest

import test_serve as h
import view_cases as v

MAKE_VIEW_CHAIN = os.path.join(h.BUILD_DIR, "tests", "make_view_chain") if h.BUILD_DIR else ""
PLUGIN = os.path.join(h.BUILD_DIR, "nbdkit", "nbdkit-diskimage-plugin.so") if h.BUILD_DIR else ""
HERE = os.path.dirname(os.path.abspath(__file__))


def nbd_answers(address, chain, writable):
    """What an NBD server of `chain` answers: the export size, block status
    of the whole disk [(offset, length, state)], the bytes of the table's
    reads (hex), the error of each of its failing reads, and, when
    `writable`, the whole disk after the table's writes (hex)."""
    out = {}
    with h.RawClient(address) as c:
        size, _flags, _ids = c.structured_handshake()
        out["size"] = size
        status, at = [], 0
        while at < size:
            error, extents = c.block_status(at, size - at)
            assert error == 0 and extents, (error, at)
            for length, state in extents:
                status.append((at, length, state))
                at += length
        out["status"] = status
        out["reads"] = []
        for offset, length in chain["reads"]:
            error, data, _kinds = c.structured_read(offset, length)
            out["reads"].append(data.hex() if error == 0 else error)
        out["fails"] = [c.structured_read(offset, length)[0] for offset, length in chain["fails"]]
        if writable:
            for offset, length, fill in chain["writes"]:
                assert c.write(offset, v.fill_bytes(fill, offset, length)) == 0
            assert c.simple_request(h.CMD_FLUSH) == 0
            error, data, _kinds = c.structured_read(0, size)
            out["after"] = data.hex() if error == 0 else error
            out["zeroes"] = []
            for offset, length, no_hole, _runs in chain.get("zeroes", []):
                flags = h.CMD_FLAG_NO_HOLE if no_hole else 0
                assert c.simple_request(h.CMD_WRITE_ZEROES, offset, length, flags=flags) == 0
                error, data, _kinds = c.structured_read(offset, length)
                error2, extents = c.block_status(offset, length)
                assert error == 0 and error2 == 0, (error, error2)
                runs, at = [], offset
                for run_length, state in extents:
                    runs.append((at, run_length, state))
                    at += run_length
                out["zeroes"].append([data == bytes(length), runs])
        c.disconnect()
    return out


class DiskViewCases(h.ServeTestCase):
    def setUp(self):
        super().setUp()
        if not MAKE_VIEW_CHAIN or not os.path.exists(MAKE_VIEW_CHAIN):
            self.skipTest("the make_view_chain test program was not built")

    def chain_files(self, chain, name):
        directory = self.path(name)
        os.makedirs(directory, exist_ok=True)
        return v.build(chain, directory, MAKE_VIEW_CHAIN)

    def check_nbd(self, chain, answers, writable):
        """Compares one server's answers with the table."""
        self.assertEqual(answers["size"], chain["disk_bytes"])
        want = [v.NBD_STATE[state] for _image, state in v.sector_states(chain)]
        self.assertEqual(v.per_sector(answers["status"]), want)
        disk = v.expected_disk(chain)
        for (offset, length), got in zip(chain["reads"], answers["reads"]):
            self.assertEqual(got, disk[offset:offset + length].hex(), (offset, length))
        for (offset, length), error in zip(chain["fails"], answers["fails"]):
            self.assertNotEqual(error, 0, (offset, length))
        if writable:
            self.assertTrue(answers["after"] == v.after_writes(chain).hex())
            # Zeroing punches unless NO_HOLE; the block status of the range
            # shows which (only the range's own sectors are compared).
            for (offset, length, _no_hole, runs), (zeros, status) in zip(
                    chain.get("zeroes", []), answers["zeroes"]):
                self.assertTrue(zeros, (offset, length))
                want = [v.NBD_STATE[state] for start, end, _image, state in runs
                        for _ in range(start, end)]
                got = v.per_sector([(o - offset, l, s) for o, l, s in status])[:length // h.SECTOR]
                self.assertEqual(got, want, (offset, length))

    def test_serve(self):
        for chain in v.chains():
            with self.subTest(chain=chain["name"]):
                files = self.chain_files(chain, "serve-" + chain["name"])
                parents = [a for p in files[1:] for a in ("--parent", p)]
                if v.wrong_link(chain) is not None:
                    # The link is checked strictly: serve refuses the chain.
                    result = subprocess.run([h.DSKTOOL, "serve", files[0], *parents, "--unix",
                                             self.path("refused.sock")],
                                            capture_output=True, timeout=120)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(b"with parent", result.stderr)
                    continue
                if not v.complete(chain):
                    # An incomplete chain is refused: its reads could only fail.
                    result = subprocess.run([h.DSKTOOL, "serve", files[0], *parents, "--unix",
                                             self.path("refused.sock")],
                                            capture_output=True, timeout=120)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(b"is a difference image", result.stderr)
                    continue
                for writable in (False, True):
                    extra = ["--writable"] if writable else []
                    server = self.serve(files[0], *parents, *extra)
                    answers = nbd_answers(server.address, chain, writable)
                    self.stop_clean(server)
                    self.servers.remove(server)
                    self.check_nbd(chain, answers, writable)

    def test_nbdkit_plugin(self):
        missing = h.tools_missing("nbdkit")
        if missing or not os.path.exists(PLUGIN):
            self.skipTest("nbdkit or the plugin is missing")
        for chain in v.chains():
            with self.subTest(chain=chain["name"]):
                files = self.chain_files(chain, "plugin-" + chain["name"])
                parents = ["parent=" + p for p in files[1:]]
                out = self.path("answers-%s.json" % chain["name"])
                for writable in (False, True):
                    if (not v.complete(chain) or v.wrong_link(chain) is not None) and writable:
                        continue
                    client = "%s %s $unixsocket %s %s %s" % (
                        sys.executable, os.path.join(HERE, "test_disk_view_cases.py"),
                        chain["name"], out, "rw" if writable else "ro")
                    result = subprocess.run(
                        ["nbdkit", "-U", "-", PLUGIN, files[0], *parents,
                         *([] if writable else ["-r"]), "--run", client],
                        capture_output=True, timeout=300, cwd=self.dir)
                    if v.wrong_link(chain) is not None:
                        # Refused at start-up, before any client.
                        self.assertNotEqual(result.returncode, 0)
                        self.assertIn(b"with parent", result.stderr)
                        self.assertFalse(os.path.exists(out))
                        continue
                    if not v.complete(chain):
                        self.assertNotEqual(result.returncode, 0)
                        self.assertIn(b"is a difference image", result.stderr)
                        continue
                    self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                    with open(out) as f:
                        self.check_nbd(chain, json.load(f), writable)

    def test_dsktool_map(self):
        for chain in v.chains():
            with self.subTest(chain=chain["name"]):
                files = self.chain_files(chain, "map-" + chain["name"])
                parents = [a for p in files[1:] for a in ("--parent", p)]
                result = subprocess.run([h.DSKTOOL, "map", files[0], *parents, "--json"],
                                        capture_output=True, timeout=120)
                if v.wrong_link(chain) is not None:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(b"with parent", result.stderr)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                runs = json.loads(result.stdout)
                farthest = chain["open"] - 1
                got = v.per_sector([(r["start"], r["length"],
                                     (r["depth"] if r["present"] else -1, r["state"], r["zero"]))
                                    for r in runs])
                want = [(image, v.MAP_STATE[state], state in ("zero", "hole"))
                        for image, state in v.sector_states(chain)]
                self.assertEqual(got, want)
                for r in runs:
                    if not r["present"]:
                        self.assertEqual(r["depth"], farthest)

    def test_dsktool_verify_reports_each_link(self):
        # verify opens with the reporting link policy: every chain opens,
        # and each link is reported as the table has it.
        for chain in v.chains():
            with self.subTest(chain=chain["name"]):
                files = self.chain_files(chain, "verify-" + chain["name"])
                parents = [a for p in files[1:] for a in ("--parent", p)]
                result = subprocess.run([h.DSKTOOL, "verify", files[0], *parents, "--json"],
                                        capture_output=True, timeout=120)
                report = json.loads(result.stdout)
                wrong = v.wrong_link(chain)
                last = "none" if v.complete(chain) else "not given"
                want = ["mismatch" if i == wrong else "ok" if i + 1 < len(files) else last
                        for i in range(len(files))]
                self.assertEqual([image["link"] for image in report["chain"]], want)
                if wrong is not None:
                    self.assertEqual(report["verdict"], "damaged")


def client_main(argv):
    """Run by nbdkit --run: SOCKET CHAIN OUT ro|rw; writes nbd_answers()."""
    socket_path, name, out, mode = argv
    chain = next(c for c in v.chains() if c["name"] == name)
    with open(out, "w") as f:
        json.dump(nbd_answers(socket_path, chain, mode == "rw"), f)


if __name__ == "__main__":
    client_main(sys.argv[1:])
