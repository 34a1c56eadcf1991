"""The manual pages against the programs they describe, so that the two
cannot drift apart: every page is read from man/ (its only source) and
compared with what the built programs print for --help.

dsktool(1): the subcommands, in the order `dsktool --help` lists them; each
subcommand's synopsis (its usage line) and options (the ones its --help
lists); the top-level options; the exit statuses of the help's footer.
dskpak(1): the synopsis is dskpak's usage line.  nbdkit-diskimage-plugin(1):
the parameters are those of the plugin's help.  diskimage(3): the calls it
names are those diskimage.h declares.  Every page renders without a
warning, and its rendered lines close their brackets and keep options
apart from their values.  Descriptions are free: only names are compared.

DSKTOOL, DSKPAK, SOURCE_DIR and BUILD_DIR come from ctest."""

import os
import re
import shutil
import subprocess
import unittest

DSKTOOL = os.environ.get("DSKTOOL", "")
DSKPAK = os.environ.get("DSKPAK", "")
SOURCE_DIR = os.environ.get("SOURCE_DIR", "")
BUILD_DIR = os.environ.get("BUILD_DIR", "")
PLUGIN = os.path.join(BUILD_DIR, "nbdkit", "nbdkit-diskimage-plugin.so") if BUILD_DIR else ""


def page(name):
    with open(os.path.join(SOURCE_DIR, "man", name)) as f:
        return f.read()


def plain(roff):
    """Text of a roff fragment without font changes, escapes or quotes."""
    text = re.sub(r"^\.[A-Z]{1,2}(?: |$)", "", roff, flags=re.M)
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return " ".join(text.replace('"', " ").split())


def section(text, title):
    """The lines of `.SH title` up to the next .SH."""
    match = re.search(rf"^\.SH {re.escape(title)}\n(.*?)(?=^\.SH |\Z)", text, re.M | re.S)
    if match is None:
        raise AssertionError(f"no section {title}")
    return match.group(1)


def subsections(text):
    """(title, body) of every .SS of a section."""
    parts = re.split(r"^\.SS (.*)$", text, flags=re.M)
    return [(plain(parts[i]), parts[i + 1]) for i in range(1, len(parts), 2)]


def tagged_options(body):
    """The options named in the tag line of every .TP of `body`."""
    tags = re.findall(r"^\.TP\n(.*)$", body, re.M)
    return {opt for tag in tags for opt in re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", plain(tag))}


def run(args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=120)


def help_options(help_text):
    """Options of a CLI11 help: the names that begin an entry of Options:."""
    block = help_text.split("Options:", 1)[1].split("\n\n", 1)[0]
    found = set()
    for short, long in re.findall(r"^  (?:(-\w),)?(--[\w-]+)", block, re.M):
        found.update(x for x in (short, long) if x)
    return found - {"-h", "--help"}


@unittest.skipUnless(DSKTOOL and os.path.exists(DSKTOOL) and SOURCE_DIR, "dsktool not built")
class DsktoolPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = page("dsktool.1")
        cls.top_help = run([DSKTOOL, "--help"]).stdout
        cls.pages = subsections(section(cls.text, "SUBCOMMANDS"))
        # The options for images named by URL, like -q, are global: the page
        # lists them once, under DESCRIPTION.
        cls.url_options = next(tagged_options(body) for title, body in
                               subsections(section(cls.text, "DESCRIPTION"))
                               if title == "Images named by URL")

    def test_subcommands_in_help_order(self):
        listed = re.findall(r"^  ([a-z]+)\s", self.top_help.split("Subcommands:", 1)[1], re.M)
        self.assertEqual([title.split()[0] for title, _ in self.pages], listed)

    def test_each_subcommand_synopsis_and_options(self):
        for title, body in self.pages:
            name = title.split()[0]
            with self.subTest(name):
                sub_help = run([DSKTOOL, name, "--help"]).stdout
                usage = re.search(r"^Usage: dsktool (.*)$", sub_help, re.M).group(1).strip()
                self.assertEqual(title, usage)
                # -q is a global option, listed once in the page's own options.
                in_help = set(help_options(sub_help)) - {"-q", "--quiet"} - self.url_options
                self.assertEqual(sorted(tagged_options(body)), sorted(in_help))

    def test_url_options_are_the_global_ones(self):
        top = help_options(self.top_help) - {"-q", "--quiet", "--version"}
        self.assertEqual(sorted(self.url_options), sorted(top))
        for title, _ in self.pages:
            with self.subTest(title.split()[0]):
                sub_help = run([DSKTOOL, title.split()[0], "--help"]).stdout
                self.assertLessEqual(self.url_options, help_options(sub_help))

    def test_top_level_options(self):
        synopsis = plain(section(self.text, "SYNOPSIS"))
        for option in help_options(self.top_help):
            with self.subTest(option):
                self.assertIn(option, synopsis)

    def test_exit_statuses(self):
        footer = re.search(r"^Exit status[^:]*:(.*)$", self.top_help, re.M).group(1)
        in_help = sorted(set(re.findall(r"(?:^|;) *(\d+) ", footer)))
        table = section(self.text, "EXIT STATUS")
        in_page = sorted(set(re.findall(r"^(\d+)\|", table, re.M)))
        self.assertTrue(in_help)
        self.assertEqual(in_page, in_help)

    def test_examples_use_existing_subcommands(self):
        examples = plain(section(self.text, "EXAMPLES"))
        used = set(re.findall(r"\bdsktool ([a-z]+)", examples))
        self.assertTrue(used)
        self.assertLessEqual(used, {title.split()[0] for title, _ in self.pages})


@unittest.skipUnless(DSKPAK and os.path.exists(DSKPAK) and SOURCE_DIR, "dskpak not built")
class DskpakPage(unittest.TestCase):
    def test_synopsis_is_the_usage_line(self):
        usage = re.search(r"usage: (dskpak .*)$", run([DSKPAK]).stdout, re.M).group(1)
        self.assertEqual(plain(section(page("dskpak.1"), "SYNOPSIS")), usage.strip())


@unittest.skipUnless(PLUGIN and os.path.exists(PLUGIN) and shutil.which("nbdkit"),
                     "the nbdkit plugin or nbdkit is missing")
class PluginPage(unittest.TestCase):
    def test_parameters_are_the_plugin_keys(self):
        plugin_help = run(["nbdkit", PLUGIN, "--help"]).stdout
        keys = set(re.findall(r"^(\w+)=", plugin_help.split("plugin: diskimage", 1)[1], re.M))
        tags = re.findall(r"^\.TP\n(.*)$", section(page("nbdkit-diskimage-plugin.1"), "PARAMETERS"),
                          re.M)
        documented = {m for tag in tags for m in re.findall(r"(\w+)=", plain(tag))}
        self.assertIn("image", keys)
        self.assertEqual(documented, keys)

    def test_defaults_are_the_plugin_defaults(self):
        # The help prints the defaults the libraries give; the page must
        # say the same.
        plugin_help = run(["nbdkit", PLUGIN, "--help"]).stdout.split("plugin: diskimage", 1)[1]
        in_help = {}
        for key, text in re.findall(r"^(\w+)=(.*(?:\n .*)*)", plugin_help, re.M):
            found = re.search(r"\(default\s+([^\s;)]+)", text)
            if found:
                in_help[key] = found.group(1)
        body = section(page("nbdkit-diskimage-plugin.1"), "PARAMETERS")
        in_page = {}
        for tag, text in re.findall(r"^\.TP\n(.*)\n((?:(?!\.TP\n).*\n?)*)", body, re.M):
            found = re.search(r"\bdefault(?: is)? ([^\s;)]+?)[.,]?(?:[\s;)]|$)", plain(text))
            for key in re.findall(r"(\w+)=", plain(tag)):
                if found:
                    in_page[key] = found.group(1)
        self.assertGreaterEqual(set(in_help), {"deflate", "write_compression", "timeout",
                                               "retries", "readahead"})
        self.assertEqual({key: in_page.get(key) for key in in_help}, in_help)


@unittest.skipUnless(SOURCE_DIR, "SOURCE_DIR not set")
class LibraryPage(unittest.TestCase):
    def test_names_every_declared_call(self):
        with open(os.path.join(SOURCE_DIR, "diskimage", "diskimage.h")) as f:
            header = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
        declared = set(re.findall(r"^(?!typedef)[A-Za-z][^;(#]*?\b(diskimage_\w+)\s*\(", header, re.M))
        named = set(re.findall(r"\b(diskimage_\w+) ?\(\)", plain(section(page("diskimage.3"),
                                                                           "FUNCTIONS"))))
        self.assertGreater(len(declared), 10)
        self.assertEqual(sorted(named), sorted(declared))


@unittest.skipUnless(SOURCE_DIR and shutil.which("groff"), "groff is missing")
class Rendering(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        for name in sorted(os.listdir(os.path.join(SOURCE_DIR, "man"))):
            if not re.search(r"\.\d$", name):
                continue
            with self.subTest(name):
                result = subprocess.run(["groff", "-t", "-man", "-Tutf8", "-ww", "-z",
                                         os.path.join(SOURCE_DIR, "man", name)],
                                        stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, "")

    def test_rendered_options_read_as_written(self):
        """Rendered as a reader sees them (lines wide enough never to wrap):
        every bracket closed on its line, and no option run into its value
        ("--ca-fileFILE": a font change that swallowed the space)."""
        for name in sorted(os.listdir(os.path.join(SOURCE_DIR, "man"))):
            if not re.search(r"\.\d$", name):
                continue
            with self.subTest(name):
                result = subprocess.run(["groff", "-t", "-man", "-Tutf8", "-P-cbou", "-rLL=3000n", "-rHY=0",
                                         os.path.join(SOURCE_DIR, "man", name)],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 0)
                lines = result.stdout.splitlines()
                self.assertGreater(len(lines), 10)
                for line in lines:
                    self.assertEqual(line.count("["), line.count("]"), line.strip())
                    self.assertIsNone(re.search(r"--[a-z0-9-]*[a-z0-9][A-Z]", line), line.strip())


if __name__ == "__main__":
    unittest.main()
