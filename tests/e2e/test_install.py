"""The library as a dependency: `cmake --install` into a scratch prefix,
then a tiny host program outside the project is built against the installed
copy, once through CMake's find_package(diskimage) and once through
`pkg-config --cflags --libs --static diskimage`, and run.

The host is plain C: it installs its own stdio file operations, packs a
small raw disk into a writable image, writes two sectors across a block
boundary, reads them and an untouched sector back, and checks the result
codes on the way.  It prints "host ok" and exits 0 when everything held.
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

HOST_CMAKE = """
cmake_minimum_required(VERSION 3.25)
project(diskimage_host LANGUAGES C CXX)
find_package(diskimage 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE diskimage::diskimage)
"""


def run(args, **kw):
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT, check=False, **kw)


def sanitizer_flags():
    """The instrumented library needs the same runtime in the host."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        return []
    match = re.search(r"^DISKIMAGE_SANITIZE:STRING=(.+)$", cache, re.M)
    return [f"-fsanitize={match.group(1).strip()}"] if match else []


def setUpModule():
    if not BUILD_DIR or not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        print("SKIPPED-ALL: BUILD_DIR is not a configured build directory", flush=True)
        raise unittest.SkipTest("no build directory")
    missing = [tool for tool in ("cmake", "pkg-config", "cc") if shutil.which(tool) is None]
    if missing:
        print("SKIPPED-ALL: tools missing: " + ", ".join(missing), flush=True)
        raise unittest.SkipTest("tools missing")


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="diskimage-install-")
        cls.prefix = os.path.join(cls.dir, "prefix")
        result = run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix])
        if result.returncode != 0:
            raise AssertionError(result.stdout.decode() + result.stderr.decode())
        cls.host_dir = os.path.join(cls.dir, "host")
        os.makedirs(cls.host_dir)
        with open(os.path.join(cls.host_dir, "host.c"), "w") as f:
            f.write(HOST_C)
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

    def test_layout(self):
        for path in ("include/diskimage/diskimage.h", "lib/libdiskimage.a", "lib/libmd5.a",
                     "lib/cmake/diskimage/diskimageConfig.cmake",
                     "lib/cmake/diskimage/diskimageConfigVersion.cmake",
                     "lib/pkgconfig/diskimage.pc", "bin/dskpak"):
            with self.subTest(path):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, path)))

    def test_host_through_cmake(self):
        build = os.path.join(self.dir, "build-cmake")
        flags = " ".join(sanitizer_flags())
        result = run(["cmake", "-S", self.host_dir, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix}",
                      f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = run(["cmake", "--build", build])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.run_host(os.path.join(build, "host"), "cmake-host.img")

    def test_host_through_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        result = run(["pkg-config", "--cflags", "--libs", "--static", "diskimage"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        flags = result.stdout.decode().split()
        self.assertIn("-ldiskimage", flags)
        binary = os.path.join(self.dir, "pkg-host")
        result = run(["cc", "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror", *sanitizer_flags(),
                      os.path.join(self.host_dir, "host.c"), "-o", binary, *flags])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.run_host(binary, "pkg-host.img")


if __name__ == "__main__":
    unittest.main()
