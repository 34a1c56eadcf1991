#!/usr/bin/env bash
# Smoke test of the installed Debian packages, from the installed files
# only (run by scripts/package-test.sh after installing them; the build tree
# is gone by then): the library's exports, pack, info, verify, serve with
# nbdinfo and nbdcopy, the nbdkit plugin by name, the Python package, a C
# host built with pkg-config and one built with CMake, the manual pages, the
# bash completion and the example units.  Exits non-zero at the first
# failure, saying which check failed.
set -euo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset LD_LIBRARY_PATH PYTHONPATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_PRELOAD
MULTIARCH="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
LIBDIR="/usr/lib/$MULTIARCH"
T="$(mktemp -d /tmp/diskimage-smoke.XXXXXX)"
SERVER=""
cleanup() {
  if [ -n "$SERVER" ] && kill -0 "$SERVER" 2>/dev/null; then kill "$SERVER"; wait "$SERVER" || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
cd "$T"
step() { echo "--- $*"; }
# True when PROGRAM loads the installed libdiskimage.so.1 (/lib may be /usr/lib).
uses_installed_library() {
  local loaded
  loaded="$(ldd "$1" | awk '$1 == "libdiskimage.so.1" {print $3}')"
  [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$LIBDIR/libdiskimage.so.1")" ]
}
fail() { echo "package smoke test FAILED: $*" >&2; exit 1; }

step "installed programs and library"
[ "$(command -v dsktool)" = /usr/bin/dsktool ] || fail "dsktool is not /usr/bin/dsktool"
[ "$(command -v dskpak)" = /usr/bin/dskpak ] || fail "dskpak is not /usr/bin/dskpak"
uses_installed_library /usr/bin/dsktool ||
  fail "dsktool does not use $LIBDIR/libdiskimage.so.1"
exports="$(readelf --dyn-syms --wide "$LIBDIR/libdiskimage.so.1" |
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" {print $8}')"
[ -n "$exports" ] || fail "libdiskimage.so.1 exports nothing"
if grep -Ev '^(diskimage_[a-z0-9_]+@@DISKIMAGE_1\.[01]|DISKIMAGE_1\.[01])$' <<<"$exports"; then
  fail "libdiskimage.so.1 exports more than diskimage_* (above)"
fi

step "pack, info, verify"
GEOMETRY=20,16,63
SIZE=$((20 * 16 * 63 * 512))
head -c $((2 * 1024 * 1024)) /dev/urandom >disk.raw
{ yes "sector data" || true; } | head -c $((3 * 1024 * 1024)) >>disk.raw
truncate -s "$SIZE" disk.raw
dskpak disk.raw dskpak.img 0 20 16 63 >/dev/null
dsktool -q pack disk.raw disk.img --geometry "$GEOMETRY"
cmp dskpak.img disk.img || fail "dskpak and dsktool pack wrote different images"
dsktool info disk.img | grep -q "20" || fail "dsktool info shows no geometry"
dsktool info --json disk.img | python3 -c 'import json, sys; json.load(sys.stdin)' ||
  fail "dsktool info --json is not JSON"
dsktool verify disk.img >/dev/null || fail "dsktool verify of a fresh image"
dsktool -q extract disk.img back.raw && cmp disk.raw back.raw || fail "extract differs"

step "dsktool serve, nbdinfo, nbdcopy"
dsktool serve disk.img --unix "$T/nbd.sock" 2>serve.log &
SERVER=$!
for _ in $(seq 600); do [ -S "$T/nbd.sock" ] && break; sleep 0.1; done
[ -S "$T/nbd.sock" ] || fail "dsktool serve did not listen: $(cat serve.log)"
URI="nbd+unix:///?socket=$T/nbd.sock"
nbdinfo --size "$URI" | grep -qx "$SIZE" || fail "nbdinfo does not see $SIZE bytes"
nbdcopy "$URI" served.raw && cmp disk.raw served.raw || fail "the served disk differs"
kill "$SERVER"
wait "$SERVER" || fail "dsktool serve did not stop cleanly: $(cat serve.log)"
SERVER=""

step "nbdkit diskimage IMAGE"
[ -f "$LIBDIR/nbdkit/plugins/nbdkit-diskimage-plugin.so" ] || fail "the plugin is not installed"
nbdkit -U - diskimage disk.img --run 'nbdcopy "$uri" plugin.raw' || fail "nbdkit diskimage"
cmp disk.raw plugin.raw || fail "the disk served by nbdkit differs"

step "Python package"
python3 - disk.img disk.raw <<'PY' || fail "python3 -c 'import diskimage'"
import io, sys, diskimage
assert diskimage.__file__.startswith("/usr/lib/python3/dist-packages/diskimage/"), diskimage.__file__
with diskimage.open(sys.argv[1]) as image, open(sys.argv[2], "rb") as raw:
    data = raw.read()
    assert io.BufferedReader(image.file()).read() == data
print("python ok", diskimage.__file__)
PY

step "a C host through pkg-config, one through CMake"
cat >host.c <<'C'
#include <stdio.h>
#include <diskimage/diskimage.h>
static diskimage_file *f_open(const char *name, const char *mode) {
  return (diskimage_file *)fopen(name, mode);
}
static void f_close(diskimage_file *f) { fclose((FILE *)f); }
static uint32_t f_read(diskimage_file *f, uint64_t at, uint32_t n, void *buf) {
  return fseek((FILE *)f, (long)at, SEEK_SET) ? 0 : (uint32_t)fread(buf, 1, n, (FILE *)f);
}
static uint32_t f_write(diskimage_file *f, uint64_t at, uint32_t n, const void *buf) {
  return fseek((FILE *)f, (long)at, SEEK_SET) ? 0 : (uint32_t)fwrite(buf, 1, n, (FILE *)f);
}
int main(int argc, char **argv) {
  const diskimage_file_interface files = {f_open, f_close, f_read, f_write, NULL};
  unsigned char sector[DISKIMAGE_SECTOR_SIZE];
  diskimage_handle *image;
  if (argc != 2) return 2;
  diskimage_set_file_interface(&files);
  image = diskimage_open(argv[1], 0, NULL);
  if (image == NULL) return 3;
  if (diskimage_read(image, 0, 1, sector) != 1) return 4;
  printf("host ok %u cylinders\n", (unsigned)diskimage_get_header(image)->cylinders);
  diskimage_close(image);
  return 0;
}
C
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror host.c -o host $(pkg-config --cflags --libs diskimage) ||
  fail "the C host does not build with pkg-config"
./host disk.img | grep -qx "host ok 20 cylinders" || fail "the pkg-config host"
uses_installed_library ./host ||
  fail "the pkg-config host does not run against libdiskimage.so.1"
pkg-config --libs --static diskimage | grep -q -- -lstdc++ || fail "pkg-config --static lacks the C++ runtime"
mkdir cmake-host && cp host.c cmake-host/ && cat >cmake-host/CMakeLists.txt <<'CM'
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(diskimage 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE diskimage::diskimage)
CM
cmake -S cmake-host -B cmake-host/build >/dev/null && cmake --build cmake-host/build >/dev/null ||
  fail "the C host does not build with find_package(diskimage)"
cmake-host/build/host disk.img | grep -qx "host ok 20 cylinders" || fail "the CMake host"

step "manual pages, completion, examples"
for page in "1 dsktool" "1 dskpak" "3 diskimage" "1 nbdkit-diskimage-plugin" "1 dsktool-serve"; do
  # shellcheck disable=SC2086
  man -w $page >/dev/null || fail "man $page"
done
MANPAGER=cat MANWIDTH=80 man 1 dsktool 2>/dev/null | grep -q "EXIT STATUS" || fail "man dsktool renders no EXIT STATUS"
MANPAGER=cat MANWIDTH=80 man 3 diskimage 2>/dev/null | grep -q "diskimage_open" || fail "man 3 diskimage"
[ -f /usr/share/bash-completion/completions/dsktool ] || fail "no bash completion"
[ -f "/usr/share/doc/dsktool/examples/dsktool-serve@.socket" ] || fail "no example socket unit"
echo "=== package smoke test passed ==="
