"""extract --verify on local images: the image's stored digest checked
against the data as it goes out, as verify checks it.  An intact image (a
chain, absent tails of the source and of the chain included) extracts as
without the option; a changed stored block fails with status 1 and leaves
no output and an existing output untouched; an image written since its
digest was made is refused before anything is written."""

import os

import imagefile
from harness import DSKTOOL, FAILED, OK, ToolTest, mixed, noise, require


def setUpModule():
    require(("dsktool", DSKTOOL))


class ExtractVerify(ToolTest):
    def flip_stored_byte(self, image, block):
        offset = imagefile.Image(image).entries[block][0]
        with open(image, "r+b") as f:
            f.seek(offset + 7)
            byte = f.read(1)
            f.seek(offset + 7)
            f.write(bytes([byte[0] ^ 0x10]))

    def test_intact_chains_extract_as_without_the_option(self):
        disk = mixed(320, seed=31)
        base = self.pack("base", disk)
        child = self.pack("child", disk[:8192] + noise(4096, seed=32) + disk[12288:], "--parent", base)
        short = self.pack("short", disk[:700000])  # the source ends early: an absent tail
        short_child = self.pack("shortchild", disk[:1000] + b"X" + disk[1001:700000], "--parent", short)
        cases = {
            "base": [base],
            "child": [child, "--parent", base],
            "absent tail": [short],
            "child over an absent tail": [short_child, "--parent", short],
        }
        for name, args in cases.items():
            with self.subTest(name):
                plain = self.ok("extract", args[0], "-", *args[1:]).stdout
                checked = self.ok("extract", "--verify", args[0], "-", *args[1:]).stdout
                self.assertEqual(checked, plain)
                out = self.path(name.replace(" ", "_") + ".raw")
                self.ok("extract", "--verify", args[0], out, *args[1:])
                self.assertEqual(self.read(out), plain)

    def test_a_changed_block_fails_and_leaves_no_output(self):
        image = self.pack("disk", noise(320 * 4096, seed=33), "--compression", "none")
        self.flip_stored_byte(image, 200)
        out = self.path("out.raw")
        self.assertEqual(self.dsktool("extract", image, out).returncode, OK)  # nothing else can tell
        before = self.read(out)
        r = self.dsktool("extract", "--verify", image, out)
        self.assertEqual(r.returncode, FAILED, r.stderr)
        self.assertEqual(r.stderr.decode(),
                         f"dsktool: cannot extract {image}: the data read does not match the image's stored "
                         "digest (--verify); no output was left\n")
        self.assertEqual(self.read(out), before)  # the earlier output stays as it was
        os.remove(out)
        self.assertEqual(self.dsktool("extract", "--verify", image, out).returncode, FAILED)
        self.assertFalse(os.path.exists(out))

    def test_an_image_written_since_its_digest_is_refused(self):
        image = self.pack("disk", mixed(320, seed=34), "--writable")
        with open(image, "r+b") as f:  # flag 0x4: written since the digest was made
            f.seek(16)
            flags = int.from_bytes(f.read(4), "big")
            f.seek(16)
            f.write((flags | 0x4).to_bytes(4, "big"))
        r = self.dsktool("extract", "--verify", image, self.path("out.raw"))
        self.assertEqual(r.returncode, FAILED, r.stderr)
        self.assertIn(b"was written since its digest was made (flag 0x4)", r.stderr)
        self.assertFalse(os.path.exists(self.path("out.raw")))


if __name__ == "__main__":
    import unittest
    unittest.main()
