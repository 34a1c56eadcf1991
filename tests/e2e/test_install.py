"""The library as a dependency: `cmake --install` into a scratch prefix,
then a tiny host program outside the project is built against the installed
copy, once through CMake's find_package(diskimage) and once through
`pkg-config --cflags --libs diskimage`, and run.  This is done for the
library of the build under test (shared unless BUILD_SHARED_LIBS=OFF) and
for the other form, built here from the same sources as the library alone.

The host is plain C: it installs its own stdio file operations, packs a
small raw disk into a writable image, writes two sectors across a block
boundary, reads them and an untouched sector back, and checks the result
codes on the way.  It prints "host ok" and exits 0 when everything held.
A second host does the same with the installed POSIX file table
(libdiskimage_posix), its image lock included.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("BUILD_DIR", "")
TIMEOUT = 600

HOST_C = r"""
#include <stdio.h>
#include <string.h>

#include <diskimage/diskimage.h>

static diskimage_file *host_open(const char *name, const char *mode) {
  return (diskimage_file *)fopen(name, mode);
}
static void host_close(diskimage_file *file) { fclose((FILE *)file); }
static uint32_t host_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  if (fseek((FILE *)file, (long)offset, SEEK_SET) != 0) return 0;
  return (uint32_t)fread(buffer, 1, count, (FILE *)file);
}
static uint32_t host_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer) {
  if (fseek((FILE *)file, (long)offset, SEEK_SET) != 0) return 0;
  return (uint32_t)fwrite(buffer, 1, count, (FILE *)file);
}

int main(int argc, char **argv) {
  const diskimage_file_interface files = {host_open, host_close, host_read, host_write, NULL};
  diskimage_header templ;
  unsigned char disk[64 * DISKIMAGE_SECTOR_SIZE], out[2 * DISKIMAGE_SECTOR_SIZE];
  unsigned char back[2 * DISKIMAGE_SECTOR_SIZE];
  char source[4096];
  diskimage_handle *image;
  FILE *raw;
  unsigned i;
  if (argc != 2 || strlen(argv[1]) > sizeof source - 5) return 10;
  for (i = 0; i < sizeof disk; ++i) disk[i] = (unsigned char)(i / 512 + (i % 3));
  snprintf(source, sizeof source, "%s.raw", argv[1]);
  raw = fopen(source, "wb");
  if (raw == NULL || fwrite(disk, 1, sizeof disk, raw) != sizeof disk || fclose(raw) != 0) return 11;

  diskimage_set_file_interface(&files);
  memset(&templ, 0, sizeof templ);
  templ.flags = DISKIMAGE_FLAG_WRITABLE;
  templ.compression = DISKIMAGE_COMPRESSION_ZLIB;
  templ.block_size = 8;
  templ.cylinders = 4;
  templ.heads = 2;
  templ.sectors = 8;
  if (diskimage_compress(source, 0, argv[1], &templ, NULL, NULL) != DISKIMAGE_ERR_NONE) return 12;
  image = diskimage_open(argv[1], 1, NULL);
  if (image == NULL) return 13;
  if (diskimage_get_header(image)->total_blocks != 8) return 14;
  for (i = 0; i < sizeof out; ++i) out[i] = (unsigned char)(i * 7 + 3);
  if (diskimage_write(image, 15, 2, out) != 2) return 15;
  if (diskimage_read(image, 15, 2, back) != 2 || memcmp(out, back, sizeof out) != 0) return 16;
  if (diskimage_read(image, 40, 1, back) != 1 || memcmp(disk + 40 * 512, back, 512) != 0) return 17;
  if (diskimage_read(image, 64, 1, back) != 0 ||
      diskimage_last_error() != DISKIMAGE_ERR_SECTOR_BEYOND_END) return 18;
  diskimage_close(image);
  printf("host ok\n");
  return 0;
}
"""

# A second host takes the installed POSIX file table instead of its own
# operations: it creates an image, opens it for writing, and finds a second
# writing open of the same file refused by the image lock.
POSIX_HOST_C = r"""
#include <stdio.h>
#include <string.h>

#include <diskimage/diskimage.h>
#include <diskimage/posix/diskimage_posix.h>

int main(int argc, char **argv) {
  diskimage_header templ;
  unsigned char sector[DISKIMAGE_SECTOR_SIZE], back[DISKIMAGE_SECTOR_SIZE];
  diskimage_handle *image;
  if (argc != 2) return 10;
  diskimage_posix_install();
  memset(&templ, 0, sizeof templ);
  templ.flags = DISKIMAGE_FLAG_WRITABLE;
  templ.compression = DISKIMAGE_COMPRESSION_ZLIB;
  templ.block_size = 8;
  templ.cylinders = 4;
  templ.heads = 2;
  templ.sectors = 8;
  if (diskimage_create(argv[1], &templ) != DISKIMAGE_ERR_NONE) return 11;
  image = diskimage_open(argv[1], 1, NULL);
  if (image == NULL) return 12;
  memset(sector, 0x5A, sizeof sector);
  if (diskimage_pwrite(image, sector, sizeof sector, 700) != sizeof sector) return 13;
  if (diskimage_pread(image, back, sizeof back, 700) != sizeof back || memcmp(sector, back, sizeof back) != 0)
    return 14;
  if (diskimage_open(argv[1], 1, NULL) != NULL || !diskimage_posix_open_in_use()) return 15;
  diskimage_close(image);
  printf("host ok\n");
  return 0;
}
"""

# A host written in C only: the C++ runtime the library needs must come
# from the package, not from the host's choice of languages.
HOST_CMAKE = """
cmake_minimum_required(VERSION 3.25)
project(diskimage_host LANGUAGES C)
find_package(diskimage 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE diskimage::diskimage)
add_executable(posix_host posix_host.c)
target_link_libraries(posix_host PRIVATE diskimage::diskimage_posix)
"""


def run(args, **kw):
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT, check=False, **kw)


def cache_value(build_dir, name):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        return None
    match = re.search(rf"^{name}:\w+=(.*)$", cache, re.M)
    return match.group(1).strip() if match else None


def sanitizer_flags():
    """The instrumented library needs the same runtime in the host."""
    sanitize = cache_value(BUILD_DIR, "DISKIMAGE_SANITIZE")
    return [f"-fsanitize={sanitize}"] if sanitize else []


def is_shared(build_dir):
    return (cache_value(build_dir, "BUILD_SHARED_LIBS") or "ON").upper() in ("ON", "1", "TRUE", "YES")


def setUpModule():
    if not BUILD_DIR or not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        print("SKIPPED-ALL: BUILD_DIR is not a configured build directory", flush=True)
        raise unittest.SkipTest("no build directory")
    missing = [tool for tool in ("cmake", "pkg-config", "cc", "readelf") if shutil.which(tool) is None]
    if missing:
        print("SKIPPED-ALL: tools missing: " + ", ".join(missing), flush=True)
        raise unittest.SkipTest("tools missing")


class Installed:
    """One build installed into a scratch prefix."""

    def __init__(self, build_dir, root):
        self.build_dir, self.root = build_dir, root
        self.prefix = os.path.join(root, "prefix")
        self.shared = is_shared(build_dir)
        self.libdir = os.path.join(self.prefix, cache_value(build_dir, "CMAKE_INSTALL_LIBDIR") or "lib")
        result = run(["cmake", "--install", build_dir, "--prefix", self.prefix])
        if result.returncode != 0:
            raise AssertionError(result.stdout.decode() + result.stderr.decode())


class InstallCases:
    """The checks for one installed build; the subclasses say which."""

    installed = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="diskimage-install-")
        cls.installed = Installed(cls.build_dir(), cls.dir)
        cls.host_dir = os.path.join(cls.dir, "host")
        os.makedirs(cls.host_dir)
        with open(os.path.join(cls.host_dir, "host.c"), "w") as f:
            f.write(HOST_C)
        with open(os.path.join(cls.host_dir, "posix_host.c"), "w") as f:
            f.write(POSIX_HOST_C)
        with open(os.path.join(cls.host_dir, "CMakeLists.txt"), "w") as f:
            f.write(HOST_CMAKE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def run_host(self, binary, name):
        image = os.path.join(self.dir, name)
        result = run([binary, image])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"host ok\n")
        with open(image, "rb") as f:
            self.assertEqual(f.read(8), b"PkdDrive")
        needed = run(["readelf", "--dynamic", binary]).stdout.decode()
        self.assertEqual("[libdiskimage.so.1]" in needed, self.installed.shared, needed)

    def test_layout(self):
        inst = self.installed
        library = ["libdiskimage.so", "libdiskimage.so.1"] if inst.shared else ["libdiskimage.a"]
        library.append("libdiskimage_posix.a")
        for path in [os.path.join(inst.prefix, "include/diskimage/diskimage.h"),
                     os.path.join(inst.prefix, "include/diskimage/posix/diskimage_posix.h"),
                     os.path.join(inst.libdir, "pkgconfig/diskimage-posix.pc"),
                     *(os.path.join(inst.libdir, name) for name in library),
                     os.path.join(inst.libdir, "cmake/diskimage/diskimageConfig.cmake"),
                     os.path.join(inst.libdir, "cmake/diskimage/diskimageConfigVersion.cmake"),
                     os.path.join(inst.libdir, "pkgconfig/diskimage.pc")]:
            with self.subTest(path):
                self.assertTrue(os.path.exists(path))
        # The digest is inside the library, never a library of its own.
        for top, _, files in os.walk(inst.prefix):
            self.assertEqual([f for f in files if "md5" in f], [], top)
        if inst.shared:
            # Exactly the library's own calls, versioned (tests/abi checks the list).
            table = run(["readelf", "--dyn-syms", "--wide",
                         os.path.join(inst.libdir, "libdiskimage.so.1")]).stdout.decode()
            defined = [line.split()[7] for line in table.splitlines()
                       if len(line.split()) >= 8 and line.split()[0].rstrip(":").isdigit()
                       and line.split()[6] != "UND"]
            self.assertTrue(defined)
            for name in defined:
                self.assertRegex(name, r"^(diskimage_\w+@@)?DISKIMAGE_1\.[01]$")

    def test_host_through_cmake(self):
        build = os.path.join(self.dir, "build-cmake")
        flags = " ".join(sanitizer_flags())
        result = run(["cmake", "-S", self.host_dir, "-B", build,
                      f"-DCMAKE_PREFIX_PATH={self.installed.prefix}",
                      f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = run(["cmake", "--build", build])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.run_host(os.path.join(build, "host"), "cmake-host.img")
        self.run_posix_host(os.path.join(build, "posix_host"), "cmake-posix-host.img")

    def run_posix_host(self, binary, name):
        result = run([binary, os.path.join(self.dir, name)])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"host ok\n")

    def test_host_through_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.installed.libdir, "pkgconfig"))
        for static in (False, True):
            with self.subTest(static=static):
                result = run(["pkg-config", "--cflags", "--libs", *(["--static"] if static else []),
                              "diskimage"], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                flags = result.stdout.decode().split()
                self.assertIn("-ldiskimage", flags)
                if self.installed.shared and not static:
                    # The shared object brings its own dependencies.
                    self.assertEqual([f for f in flags if f.startswith("-l")], ["-ldiskimage"])
                binary = os.path.join(self.dir, f"pkg-host-{static}")
                result = run(["cc", "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                              *sanitizer_flags(), os.path.join(self.host_dir, "host.c"), "-o", binary,
                              *flags, f"-Wl,-rpath,{self.installed.libdir}"])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.run_host(binary, f"pkg-host-{static}.img")
        # The POSIX table through its own .pc file, which brings the library.
        result = run(["pkg-config", "--cflags", "--libs", "diskimage-posix"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        binary = os.path.join(self.dir, "pkg-posix-host")
        result = run(["cc", "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                      *sanitizer_flags(), os.path.join(self.host_dir, "posix_host.c"), "-o", binary,
                      *result.stdout.decode().split(), f"-Wl,-rpath,{self.installed.libdir}"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.run_posix_host(binary, "pkg-posix-host.img")


class BuildUnderTestInstall(InstallCases, unittest.TestCase):
    """The library and tools of the build under test."""

    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    def test_installed_tools_run(self):
        """The installed tools find the installed library from where they lie."""
        for tool in ("dskpak", "dsktool"):
            path = os.path.join(self.installed.prefix, "bin", tool)
            if not os.path.exists(path):
                continue
            with self.subTest(tool):
                env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
                result = run([path, "--help"] if tool == "dsktool" else [path], env=env)
                self.assertNotIn(b"error while loading shared libraries", result.stderr)
                self.assertIn(result.returncode, (0, 1), result.stderr)


class OtherFormInstall(InstallCases, unittest.TestCase):
    """The library alone, built in the other form (static when the build
    under test is shared, and the other way round) from the same sources
    with the same build type and flags (so that a compiler cache, as
    scripts/test.sh uses, has its objects already)."""

    @classmethod
    def build_dir(cls):
        cls.other_build = tempfile.mkdtemp(prefix="diskimage-other-form-")
        source = cache_value(BUILD_DIR, "CMAKE_HOME_DIRECTORY")
        build_type = cache_value(BUILD_DIR, "CMAKE_BUILD_TYPE") or "Release"
        flags = [f"-D{name}={cache_value(BUILD_DIR, name)}"
                 for name in (f"CMAKE_C_FLAGS_{build_type.upper()}", f"CMAKE_CXX_FLAGS_{build_type.upper()}")
                 if cache_value(BUILD_DIR, name) is not None]
        configure = ["cmake", "-S", source, "-B", cls.other_build,
                     f"-DCMAKE_BUILD_TYPE={build_type}", *flags,
                     f"-DBUILD_SHARED_LIBS={'OFF' if is_shared(BUILD_DIR) else 'ON'}",
                     "-DDISKIMAGE_BUILD_TESTS=OFF", "-DDISKIMAGE_BUILD_TOOLS=OFF",
                     "-DDISKIMAGE_BUILD_BENCH=OFF", "-DDISKIMAGE_BUILD_FUZZ=OFF",
                     f"-DDISKIMAGE_SANITIZE={cache_value(BUILD_DIR, 'DISKIMAGE_SANITIZE') or ''}"]
        for args in (configure, ["cmake", "--build", cls.other_build, "-j4"]):
            result = run(args)
            if result.returncode != 0:
                raise AssertionError(result.stdout.decode() + result.stderr.decode())
        return cls.other_build

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.other_build, True)


if __name__ == "__main__":
    unittest.main()
