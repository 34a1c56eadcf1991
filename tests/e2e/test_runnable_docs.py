"""The examples of the documentation, run as written.

A fenced block whose info string carries the word `runnable` is an example
a reader can paste:

    ```sh runnable                 shell commands
    ```console runnable            "$ command" lines; the other lines are
                                   the output shown and are not compared
    ```python runnable             Python, run with this interpreter
    ```sh runnable needs=fuse,qemu-io

`needs=` names what the block needs beyond the tools: `fuse` (/dev/fuse
and fusermount3), `python-package` (a shell block running Python with the
package; Python blocks need it anyway), a path with a slash (a file of the
build tree, such as build/nbdkit/nbdkit-diskimage-plugin.so, which
sanitizer builds leave out) or a program on the PATH.  A block whose needs
are not met is skipped, and so are the blocks of that document after it.  Each
document's runnable blocks run in order in one scratch folder of their
own, as a reader following the document from the top would run them: the
built dskpak and dsktool come first on the PATH, the package is on
PYTHONPATH, and `build` and `python` in the folder lead to the build tree
and the checkout's python/ (the documents name paths relative to a
checkout), and CHECKOUT names the checkout.  A shell block runs under `bash -e -o pipefail`; a block that
fails fails the test, with its output.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import BUILD_DIR, DSKPAK, DSKTOOL, SOURCE_DIR, TIMEOUT, require

DOCUMENTS = ("README.md", "docs/dsktool.md", "docs/python.md")
FENCE = re.compile(r"^```(\w+)([^\n`]*)\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def setUpModule():
    require(("dskpak", DSKPAK), ("dsktool", DSKTOOL))
    if not SOURCE_DIR:
        raise unittest.SkipTest("SOURCE_DIR is not set (run through ctest)")


class Block:
    def __init__(self, document, line, language, words, text):
        self.document = document
        self.line = line
        self.language = language
        self.needs = []
        for word in words:
            if word.startswith("needs="):
                self.needs += [n for n in word[len("needs="):].split(",") if n]
        self.text = text

    def where(self):
        return f"{self.document}:{self.line} ({self.language})"

    def script(self):
        """What runs: the block itself, or a console block's commands."""
        if self.language != "console":
            return self.text
        commands = [line[2:] for line in self.text.splitlines() if line.startswith("$ ")]
        return "\n".join(commands) + "\n"


def runnable_blocks(document):
    with open(os.path.join(SOURCE_DIR, document), encoding="utf-8") as f:
        text = f.read()
    blocks = []
    for match in FENCE.finditer(text):
        words = match.group(2).split()
        if "runnable" not in words:
            continue
        line = text.count("\n", 0, match.start()) + 1
        blocks.append(Block(document, line, match.group(1), words, match.group(3)))
    return blocks


def package_built():
    return os.path.isdir(os.path.join(BUILD_DIR, "python", "package", "diskimage"))


def unmet(need, folder):
    """Why `need` is not met, or None."""
    if need == "python-package":
        return None if package_built() else "the Python package is not built"
    if "/" in need:
        return None if os.path.exists(os.path.join(folder, need)) else f"{need} is not built"
    if need == "fuse":
        if not os.access("/dev/fuse", os.R_OK | os.W_OK) or shutil.which("fusermount3") is None:
            return "FUSE is not usable here"
        return None
    return None if shutil.which(need) else f"{need} is not installed"


def environment():
    env = dict(os.environ)
    env.pop("DOCS_PYTHON_PRELOAD", None)
    tools = [os.path.dirname(DSKPAK), os.path.dirname(DSKTOOL)]
    env["PATH"] = os.pathsep.join(tools + [env.get("PATH", "/usr/bin:/bin")])
    package = os.path.join(BUILD_DIR, "python", "package")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package, env.get("PYTHONPATH")) if p)
    env["CHECKOUT"] = SOURCE_DIR  # where a document says the checkout is
    return env


def python_environment(env):
    """The environment of a block that runs the package: in a build with
    AddressSanitizer the interpreter (not instrumented) loads the
    sanitizer's runtime first, as the package's own tests do."""
    preload = os.environ.get("DOCS_PYTHON_PRELOAD")
    if not preload:
        return env
    return dict(env, LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0:halt_on_error=1")


class RunnableDocsTest(unittest.TestCase):
    def run_document(self, document):
        blocks = runnable_blocks(document)
        self.assertTrue(blocks, f"{document} has no runnable block")
        folder = tempfile.mkdtemp(prefix="dsk-docs-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.symlink(BUILD_DIR, os.path.join(folder, "build"))
        os.symlink(os.path.join(SOURCE_DIR, "python"), os.path.join(folder, "python"))
        env = environment()
        for block in blocks:
            needs = block.needs + (["python-package"] if block.language == "python" else [])
            reasons = [r for r in (unmet(n, folder) for n in needs) if r]
            if reasons:
                self.skipTest(f"{block.where()} and after: " + "; ".join(reasons))
            block_env = python_environment(env) if "python-package" in needs else env
            if block.language == "python":
                args = [sys.executable, "-c", block.script()]
            else:
                args = ["bash", "-e", "-o", "pipefail", "-c", block.script()]
            result = subprocess.run(args, cwd=folder, env=block_env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=TIMEOUT, check=False)
            self.assertEqual(result.returncode, 0,
                             f"{block.where()} failed with status {result.returncode}:\n"
                             f"{block.script()}\n--- output ---\n"
                             f"{result.stdout.decode(errors='replace')}")

    def test_readme(self):
        self.run_document("README.md")

    def test_dsktool_manual(self):
        self.run_document("docs/dsktool.md")

    def test_python_package(self):
        self.run_document("docs/python.md")


if __name__ == "__main__":
    unittest.main()
