"""Releases and their version numbers.

A release X.Y.Z exports the calls it added under the symbol version node
DISKIMAGE_X.Y, lists them in debian/libdiskimage1.symbols with X.Y.0, and
records its header as abi/X.Y.Z/diskimage/diskimage.h.  Checked here:

- a call a recorded release declares is exported under that release's
  node or an older one (a released call never moves to a newer node), and
  the symbols file gives it a version no newer than that release;
- a call is listed with the version its node names (DISKIMAGE_1.1: 1.1.0);
- the newest record declares every call of its node and the older ones,
  and a call no record declares is under a node newer than the newest
  record's: a call added after a release, under a released node (as the
  wildcard of DISKIMAGE_1.0 would take it) fails here;
- the library's version (project() in CMakeLists.txt) names the newest
  node, its major number is the soname's, and the Debian changelog, the
  Python package and the manual pages carry the same version.

LIBRARY is the built libdiskimage.so.1, SOURCE_DIR the source tree."""

import glob
import os
import re
import unittest

from test_exported_symbols import declared_calls, exported_symbols

LIBRARY = os.environ.get("LIBRARY", "")
SOURCE_DIR = os.environ.get("SOURCE_DIR", "")


def numbers(text):
    return tuple(int(part) for part in text.split("."))


def node_numbers(node):
    """(1, 1) for DISKIMAGE_1.1."""
    return numbers(node.partition("_")[2])


def source(*parts):
    with open(os.path.join(SOURCE_DIR, *parts)) as f:
        return f.read()


def listed_versions():
    """call -> (node, version) of every call in the symbols file."""
    found = {}
    for line in source("debian", "libdiskimage1.symbols").splitlines():
        fields = line.split()
        if line.startswith(" ") and fields[0].startswith("diskimage_"):
            name, _, node = fields[0].partition("@")
            found[name] = (node, fields[1])
    return found


def releases():
    """(version, calls its header declares) of every record, oldest first."""
    found = []
    for header in glob.glob(os.path.join(SOURCE_DIR, "abi", "*", "diskimage", "diskimage.h")):
        version = os.path.basename(os.path.dirname(os.path.dirname(header)))
        found.append((version, declared_calls(header)))
    return sorted(found, key=lambda release: numbers(release[0]))


@unittest.skipUnless(LIBRARY and SOURCE_DIR, "LIBRARY and SOURCE_DIR name the library and sources")
class ReleaseVersionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        exported, cls.soname = exported_symbols(LIBRARY)
        cls.nodes = {}
        for symbol in exported:
            name, _, node = symbol.partition("@")
            if name.startswith("diskimage_"):
                cls.nodes[name] = node
        cls.listed = listed_versions()
        cls.releases = releases()
        cls.version = re.search(r"^project\(diskimage VERSION (\d+\.\d+\.\d+)",
                                source("CMakeLists.txt"), re.M).group(1)

    def test_released_calls_keep_their_node(self):
        self.assertTrue(self.releases, "no release header under abi/")
        for version, calls in self.releases:
            for call in sorted(calls):
                with self.subTest(release=version, call=call):
                    self.assertIn(call, self.nodes, "released, no longer exported")
                    self.assertLessEqual(node_numbers(self.nodes[call]), numbers(version)[:2])
                    self.assertLessEqual(numbers(self.listed[call][1]), numbers(version))

    def test_listed_version_is_the_nodes(self):
        for call, (node, version) in sorted(self.listed.items()):
            with self.subTest(call):
                self.assertEqual(numbers(version), node_numbers(node) + (0,))

    def test_newest_record_declares_its_nodes_calls(self):
        version, calls = self.releases[-1]
        belong = {call for call, node in self.nodes.items()
                  if node_numbers(node) <= numbers(version)[:2]}
        self.assertEqual(sorted(belong - calls), [],
                         f"exported under a node of release {version} or older, but not in "
                         f"abi/{version}: a call added after a release goes under a new node "
                         f"(or, while {version} has not shipped, into abi/{version})")

    def test_unrecorded_calls_are_under_a_new_node(self):
        version, _ = self.releases[-1]
        recorded = set().union(*(calls for _, calls in self.releases))
        for call in sorted(set(self.nodes) - recorded):
            with self.subTest(call):
                self.assertGreater(node_numbers(self.nodes[call]), numbers(version)[:2],
                                   f"added after release {version}: it goes under a new node "
                                   f"(or, while {version} has not shipped, into abi/{version})")

    def test_versions_agree(self):
        newest_node = max(node_numbers(node) for node in self.nodes.values())
        self.assertEqual(numbers(self.version)[:2], newest_node)
        self.assertEqual(self.soname, f"libdiskimage.so.{numbers(self.version)[0]}")
        changelog = re.match(r"diskimage \(([^)]+)\)", source("debian", "changelog")).group(1)
        self.assertEqual(changelog, self.version)
        self.assertIn(f'version="{self.version}"', source("python", "setup.py"))
        self.assertIn(f'__version__ = "{self.version}"',
                      source("python", "diskimage", "__init__.py"))
        for page in sorted(glob.glob(os.path.join(SOURCE_DIR, "man", "*.[0-9]"))):
            with self.subTest(page=os.path.basename(page)):
                with open(page) as f:
                    title = re.search(r'^\.TH .*"diskimage ([^"]+)"', f.read(), re.M)
                self.assertEqual(title.group(1), self.version)


if __name__ == "__main__":
    unittest.main()
