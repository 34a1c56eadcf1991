#!/usr/bin/env bash
# durability_bench.sh: what the write-ahead journal costs, before and after
# in one run.
#
#   bench/durability_bench.sh
#
# Builds bench/write_throughput against this library and against the
# library of BASE_REF (default: the last commit before the journal, whose
# writes updated the map in place and whose hosts flushed with an fsync),
# then for each:
#   1. 64 MiB of the dump's data in 1 MiB calls into an empty image, without
#      flushes and with a flush after every MiB;
#   2. 32 MiB of 4 KiB writes at random places into the packed 256 MiB
#      image, without flushes and with a flush after every MiB;
#   3. nbdcopy of 64 MiB into `dsktool serve --writable` of a created image,
#      without and with --flush.
# Each flushing run also reports a bare fdatasync of a plain file after each
# MiB of the same writes.  Writing and closing (which flushes now) are timed
# apart.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BENCH_DIR="${BENCH_DIR:-/tmp/dskbench}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
BASE_REF="${BASE_REF:-52fe14b}"
JOBS="${JOBS:-8}"
mkdir -p "$BENCH_DIR"

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DDISKIMAGE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target dsktool write_throughput >/dev/null

dump="$BENCH_DIR/dump256.raw"
if [ ! -f "$dump" ]; then
  "$ROOT/bench/make_disk_dump.sh" 256 "$dump" > "$BENCH_DIR/dump256.geometry"
fi

# The peer: the same program and dsktool built with the library of BASE_REF.
base_src="$BENCH_DIR/journal-base-src"
base_writer="$BENCH_DIR/write_throughput_base"
base_dsktool="$BENCH_DIR/dsktool_base"
if [ ! -x "$base_writer" ] || [ ! -x "$base_dsktool" ]; then
  rm -rf "$base_src"
  git -C "$ROOT" worktree add --detach "$base_src" "$BASE_REF" >/dev/null 2>&1
  cmake -S "$base_src" -B "$base_src/build" -DCMAKE_BUILD_TYPE=Release -DDISKIMAGE_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=OFF \
    -DDISKIMAGE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$base_src/build" -j "$JOBS" --target diskimage diskimage_posix tool_common dsktool >/dev/null
  c++ -std=c++20 -O2 -I"$base_src" -I"$base_src/tool" "$ROOT/bench/write_throughput.cpp" \
    "$base_src/build/tool/libtool_common.a" "$base_src/build/diskimage/libdiskimage.a" \
    "$base_src/build/diskimage/posix/libdiskimage_posix.a" "$base_src/build/md5/libmd5.a" -ldeflate -lz -lpthread \
    -o "$base_writer"
  cp "$base_src/build/tool/dsktool/dsktool" "$base_dsktool"
  git -C "$ROOT" worktree remove --force "$base_src"
fi

echo "cores=$(nproc) load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
for side in base now; do
  if [ "$side" = base ]; then writer="$base_writer"; tool="$base_dsktool"; label="$BASE_REF (map in place, fsync)"
  else writer="$BUILD_DIR/bench/write_throughput"; tool="$BUILD_DIR/tool/dsktool/dsktool"; label="this library (journal)"; fi
  echo "=== $label"
  for every in 0 1; do
    echo "--- 64 MiB in 1 MiB calls into an empty image, flush every ${every} MiB (0: none)"
    FLUSH_EVERY_MIB=$every "$writer" fill "$dump" 1048576 64 "$BENCH_DIR" libdeflate 6 | grep -E "^(fill|bare|packed)"
    echo "--- 32 MiB of random 4 KiB writes into the packed 256 MiB image, flush every ${every} MiB"
    FLUSH_EVERY_MIB=$every "$writer" random "$dump" 256 32 "$BENCH_DIR" | grep -E "^(random|bare)"
  done
  if command -v nbdcopy >/dev/null; then
    head -c $((64 << 20)) "$dump" > "$BENCH_DIR/nbd64.raw"
    for flush in "" "--flush"; do
      rm -f "$BENCH_DIR/nbd.img" "$BENCH_DIR/nbd.sock"
      "$tool" create "$BENCH_DIR/nbd.img" --size 64M >/dev/null
      "$tool" serve "$BENCH_DIR/nbd.img" --writable --unix "$BENCH_DIR/nbd.sock" 2>/dev/null &
      pid=$!
      for _ in $(seq 100); do [ -S "$BENCH_DIR/nbd.sock" ] && break; sleep 0.05; done
      start=$(date +%s.%N)
      nbdcopy $flush "$BENCH_DIR/nbd64.raw" "nbd+unix:///?socket=$BENCH_DIR/nbd.sock"
      copied=$(date +%s.%N)
      kill -TERM $pid; wait $pid || true
      stopped=$(date +%s.%N)
      echo "nbdcopy 64 MiB ${flush:-(no flush)}: seconds=$(echo "$copied - $start" | bc) stop_seconds=$(echo "$stopped - $copied" | bc)"
    done
  fi
done
