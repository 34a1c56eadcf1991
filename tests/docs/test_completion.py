"""bash completion of dsktool (completion/dsktool.bash), run in a real bash
against the built dsktool: subcommands, the options of the subcommand being
typed (read from its --help, so new options complete without an edit), and
file names for arguments."""

import os
import shutil
import subprocess
import tempfile
import unittest

DSKTOOL = os.environ.get("DSKTOOL", "")
SOURCE_DIR = os.environ.get("SOURCE_DIR", "")

SCRIPT = r"""
source "$COMPLETION"
read -r -a COMP_WORDS <<< "$LINE"
[[ "$LINE" == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
complete -p "${COMP_WORDS[0]##*/}" >/dev/null
"_${COMP_WORDS[0]##*/}"
printf '%s\n' "${COMPREPLY[@]}"
"""


@unittest.skipUnless(DSKTOOL and os.path.exists(DSKTOOL) and SOURCE_DIR and shutil.which("bash"),
                     "dsktool or bash missing")
class CompletionTest(unittest.TestCase):
    def complete(self, line, cwd=None):
        bin_dir = os.path.dirname(os.path.abspath(DSKTOOL))
        env = dict(os.environ, LINE=line, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                   COMPLETION=os.path.join(SOURCE_DIR, "completion", "dsktool.bash"))
        result = subprocess.run(["bash", "--norc", "-c", SCRIPT], env=env, cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [w for w in result.stdout.split("\n") if w]

    def test_cases(self):
        cases = [
            ("dsktool ", {"info", "verify", "pack", "serve", "mount", "rebase"}, set()),
            ("dsktool se", {"serve"}, {"info"}),
            ("dsktool serve --", {"--listen", "--unix", "--writable", "--parent"}, {"--geometry"}),
            ("dsktool -q pack --st", {"--strict"}, {"--listen"}),
            ("dsktool --", {"--version", "--quiet", "--help", "--insecure"}, {"--listen"}),
            ("dsktool extract --s3-", {"--s3-endpoint", "--s3-region", "--s3-path-style"}, set()),
        ]
        for line, wanted, unwanted in cases:
            with self.subTest(line):
                got = set(self.complete(line))
                self.assertLessEqual(wanted, got)
                self.assertFalse(got & unwanted, got)

    def test_arguments_complete_as_files(self):
        with tempfile.TemporaryDirectory() as d:
            for name in ("disk.img", "disk.raw", "other.txt"):
                open(os.path.join(d, name), "w").close()
            self.assertEqual(sorted(self.complete("dsktool info di", cwd=d)),
                             ["disk.img", "disk.raw"])
            self.assertEqual(sorted(self.complete("dskpak di", cwd=d)), ["disk.img", "disk.raw"])
            # The value of --ca-file is a file, before the subcommand too.
            self.assertEqual(self.complete("dsktool --ca-file oth", cwd=d), ["other.txt"])


if __name__ == "__main__":
    unittest.main()
