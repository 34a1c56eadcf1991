"""The public header against the headers of the releases (abi/VERSION/
diskimage/diskimage.h, a copy of diskimage.h as each release shipped it),
checked by abi-compliance-checker for binary and source compatibility: a
changed struct layout, enum value or signature that would break a host
built against a release fails here, even where the exported names stay the
same (which tests/abi/test_exported_symbols.py checks).

A release adds its header as abi/VERSION/diskimage/diskimage.h."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("SOURCE_DIR", "")
CHECKER = shutil.which("abi-compliance-checker")


def descriptor(directory, version, header):
    path = os.path.join(directory, f"{version}.xml")
    with open(path, "w") as f:
        f.write(f"<version>{version}</version>\n<headers>\n{header}\n</headers>\n")
    return path


@unittest.skipUnless(SOURCE_DIR and CHECKER, "abi-compliance-checker is not installed")
class HeaderCompatibilityTest(unittest.TestCase):
    def test_compatible_with_every_release(self):
        current = os.path.join(SOURCE_DIR, "diskimage", "diskimage.h")
        releases = sorted(glob.glob(os.path.join(SOURCE_DIR, "abi", "*", "diskimage", "diskimage.h")))
        self.assertTrue(releases, "no release header under abi/")
        for old in releases:
            version = os.path.basename(os.path.dirname(os.path.dirname(old)))
            with self.subTest(version), tempfile.TemporaryDirectory() as work:
                report = os.path.join(work, "report.html")
                result = subprocess.run(
                    [CHECKER, "-headers-only", "-lang", "C", "-lib", "diskimage",
                     "-old", descriptor(work, version, old),
                     "-new", descriptor(work, "current", current),
                     "-report-path", report],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600,
                    cwd=work)
                self.assertEqual(result.returncode, 0,
                                 f"incompatible with {version}:\n{result.stdout}")


if __name__ == "__main__":
    unittest.main()
