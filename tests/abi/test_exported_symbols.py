"""The shared library's ABI: the dynamic symbols libdiskimage.so.1 defines
are exactly those listed in debian/libdiskimage1.symbols, each with the
version node it is listed with, and every call the public header declares
is among them.  A call removed or renamed, a symbol leaking out of the
library (an internal C++ name, the digest), or a new call not yet listed
fails here.  A new call is added to the header and listed in the symbols
file with the version that first has it.

LIBRARY is the built libdiskimage.so.1, SOURCE_DIR the source tree."""

import os
import re
import subprocess
import unittest

LIBRARY = os.environ.get("LIBRARY", "")
SOURCE_DIR = os.environ.get("SOURCE_DIR", "")


def exported_symbols(library):
    """name@version of every symbol the library defines in its dynamic
    symbol table, and the soname."""
    table = subprocess.run(["readelf", "--dyn-syms", "--wide", library], check=True,
                           stdout=subprocess.PIPE, text=True).stdout
    symbols = set()
    for line in table.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        if fields[6] == "UND" or fields[4] == "LOCAL":
            continue
        name = fields[7].replace("@@", "@")
        # A version node's own symbol is shown bare; symbols files write
        # it as NODE@NODE.
        symbols.add(name if "@" in name else f"{name}@{name}")
    dynamic = subprocess.run(["readelf", "--dynamic", library], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    soname = re.search(r"Library soname: \[([^\]]+)\]", dynamic)
    return symbols, soname.group(1) if soname else None


def listed_symbols(path):
    """The soname and the name@version entries of a Debian symbols file."""
    soname, symbols = None, set()
    with open(path) as f:
        for line in f:
            if line.startswith(" "):
                symbols.add(line.split()[0])
            elif line.strip() and not line.startswith(("*", "#", "|")):
                soname = line.split()[0]
    return symbols, soname


def declared_calls(header):
    """Names of the functions the header declares (declarations start a
    line; comments and macros do not)."""
    with open(header) as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return set(re.findall(r"^(?!typedef)[A-Za-z][^;(#]*?\b(diskimage_\w+)\s*\(", text, flags=re.M))


@unittest.skipUnless(LIBRARY and SOURCE_DIR, "LIBRARY and SOURCE_DIR name the library and sources")
class ExportedSymbolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exported, cls.soname = exported_symbols(LIBRARY)
        cls.listed, cls.listed_soname = listed_symbols(
            os.path.join(SOURCE_DIR, "debian", "libdiskimage1.symbols"))

    def test_soname(self):
        self.assertEqual(self.soname, "libdiskimage.so.1")
        self.assertEqual(self.listed_soname, self.soname)

    def test_exports_are_the_listed_symbols(self):
        self.assertEqual(sorted(self.listed - self.exported), [],
                         "listed but not exported (removed, renamed or hidden)")
        self.assertEqual(sorted(self.exported - self.listed), [],
                         "exported but not listed in debian/libdiskimage1.symbols")

    def test_only_the_interface_is_exported(self):
        for symbol in self.exported:
            name, _, version = symbol.partition("@")
            with self.subTest(symbol):
                self.assertRegex(version, r"^DISKIMAGE_\d+\.\d+$")
                self.assertTrue(name.startswith("diskimage_") or name == version, symbol)

    def test_every_declared_call_is_exported(self):
        names = {symbol.partition("@")[0] for symbol in self.exported}
        declared = declared_calls(os.path.join(SOURCE_DIR, "diskimage", "diskimage.h"))
        self.assertGreater(len(declared), 10)
        self.assertEqual(sorted(declared - names), [], "declared in diskimage.h, not exported")


if __name__ == "__main__":
    unittest.main()
