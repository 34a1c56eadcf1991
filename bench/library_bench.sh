#!/usr/bin/env bash
# library_bench.sh: sector reads and writes through the library.
#
#   bench/library_bench.sh            256 MiB dump
#
# 1. Makes (or reuses) a 256 MiB disk dump (make_disk_dump.sh) in BENCH_DIR
#    and packs it with dsktool pack (zlib level 9, block size 8).
# 2. Reads the image with diskimage_read on 1, 2, 4 and 8 threads, sharing
#    one handle and with a handle each (bench/parallel_read, every byte
#    compared with the dump), and on one thread with the library of
#    BASE_REF (default: the last commit before the thread-safe library),
#    built from a git worktree in BENCH_DIR, as the peer.
# 3. Writes 64 MiB of the dump's file-system data in 1 MiB calls into an
#    empty writable zlib image (with zlib 9, then with libdeflate 6),
#    against packing the same data; then 32 MiB
#    of 4 KiB writes at random places into the packed 256 MiB image
#    (bench/write_throughput).
#
# Prints each program's lines, best of REPEAT runs for the reads.  The core
# count and the load average head the output: on a shared machine MB/cpu_s
# (megabytes per second of processor time) is the steadier figure.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BENCH_DIR="${BENCH_DIR:-/tmp/dskbench}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
BASE_REF="${BASE_REF:-606b47c}"
REPEAT="${REPEAT:-3}"
JOBS="${JOBS:-8}"
mkdir -p "$BENCH_DIR"

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DDISKIMAGE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target dsktool parallel_read write_throughput >/dev/null

dump="$BENCH_DIR/dump256.raw"
if [ ! -f "$dump" ]; then
  "$ROOT/bench/make_disk_dump.sh" 256 "$dump" > "$BENCH_DIR/dump256.geometry"
fi
geometry="$(tail -1 "$BENCH_DIR/dump256.geometry" | awk '{print $2 "," $3 "," $4}')"
image="$BENCH_DIR/dump256.img"
[ -f "$image" ] || "$BUILD_DIR/tool/dsktool/dsktool" pack --geometry "$geometry" "$dump" "$image" >/dev/null

# The peer: the same reader built against the library of BASE_REF.
base_src="$BENCH_DIR/base-src"
base_reader="$BENCH_DIR/parallel_read_base"
if [ ! -x "$base_reader" ]; then
  rm -rf "$base_src"
  git -C "$ROOT" worktree add --detach "$base_src" "$BASE_REF" >/dev/null 2>&1
  cmake -S "$base_src" -B "$base_src/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DDISKIMAGE_BUILD_TESTS=OFF \
    -DDISKIMAGE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$base_src/build" -j "$JOBS" --target diskimage tool_common >/dev/null
  c++ -std=c++20 -O2 -I"$base_src" -I"$base_src/tool" "$ROOT/bench/parallel_read.cpp" \
    "$base_src/build/tool/libtool_common.a" "$base_src/build/diskimage/libdiskimage.a" \
    "$base_src/build/md5/libmd5.a" -lz -lpthread -o "$base_reader"
  git -C "$ROOT" worktree remove --force "$base_src"
fi

echo "cores=$(nproc) load=\"$(cut -d' ' -f1-3 /proc/loadavg)\" image=$(stat -c %s "$image") bytes"
best() {  # best of REPEAT runs of a parallel_read command, line by line (highest MB/s)
  for _ in $(seq "$REPEAT"); do "$@"; done | sort -t= -k1,1 | awk '
    { split($0, f, " "); key = f[1] " " f[2]; split(f[4], r, "="); rate = r[2] + 0
      if (!(key in top) || rate > top[key]) { top[key] = rate; line[key] = $0 } }
    END { for (k in line) print line[k] }' | sort -t= -k2,2 -k3,3n
}
echo "--- reads, this library (every byte compared with the dump)"
best "$BUILD_DIR/bench/parallel_read" --raw "$dump" "$image"
echo "--- reads, library of $BASE_REF (one thread: it was not safe for more)"
best "$base_reader" --threads 1 --raw "$dump" "$image"
echo "--- 64 MiB of file-system data in 1 MiB calls into an empty image (zlib 9, the default)"
"$BUILD_DIR/bench/write_throughput" fill "$dump" 1048576 64 "$BENCH_DIR"
echo "--- the same with libdeflate level 6 (what serve and mount write with)"
"$BUILD_DIR/bench/write_throughput" fill "$dump" 1048576 64 "$BENCH_DIR" libdeflate 6
echo "--- 32 MiB of 4 KiB random writes into the 256 MiB image"
"$BUILD_DIR/bench/write_throughput" random "$dump" 256 32 "$BENCH_DIR"
rm -f "$BENCH_DIR/fill.img" "$BENCH_DIR/fill-packed.img" "$BENCH_DIR/random.img"
