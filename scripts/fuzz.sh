#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz, makes the seed corpora, and
# fuzzes each for a bounded time: the image target (an image file opened,
# read and written), the journal target (crafted journals with valid
# checksums: read-only opens never write, a killed writer keeps every write
# that returned), the disk view target (byte ranges on a generated chain
# against a flat model) and the NBD target (client byte streams fed to the
# server's connection engine, seeded with recorded sessions of real
# clients from tests/fuzz/nbd_seeds).
#
#   scripts/fuzz.sh [seconds]        each target this long; default 60
#   JOBS=N scripts/fuzz.sh           build with N jobs and fuzz N targets
#                                    at a time (default: one per processor;
#                                    FUZZ_BUILD_JOBS still wins the build)
#
# Prints the number of executions; exits non-zero when the fuzzer finds a
# crash (the reproducer is left in build-fuzz/fuzz-artifacts/).
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${FUZZ_BUILD_JOBS:-${JOBS:-$(nproc)}}"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found; skipping the fuzz run" >&2
  exit 0
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDISKIMAGE_BUILD_FUZZ=ON -DBUILD_SHARED_LIBS=OFF -DDISKIMAGE_BUILD_TESTS=ON -DDISKIMAGE_BUILD_TOOLS=OFF \
  -DDISKIMAGE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target open_read_write_fuzz journal_replay_fuzz fuzz_make_seeds nbd_session_fuzz disk_view_fuzz \
  >/dev/null

seeds="$build/fuzz-seeds"
corpus="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$seeds" "$corpus" "$artifacts"
"$build/tests/fuzz/fuzz_make_seeds" "$seeds"

run_target() {  # name, corpus, seeds
  local name="$1" corpus="$2" seed_dir="$3"
  local log="$build/$name.log" status=0
  mkdir -p "$corpus"
  "$build/tests/fuzz/$name" -max_total_time="$seconds" -max_len=65536 \
    -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$seed_dir" >"$log" 2>&1 || status=$?
  local runs
  runs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)"
  echo "fuzz $name: ${runs:-unknown} executions in ${seconds} s (corpus $(ls "$corpus" | wc -l) files)"
  if [ "$status" -ne 0 ]; then
    echo "fuzz $name: the fuzzer failed (status $status); see $log and $artifacts" >&2
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" >&2 || true
    return 1
  fi
}

# Each fuzzer is one process on one processor: up to JOBS of them run at
# once, every one for the whole time given.
parallel="${JOBS:-$(nproc)}"
failed=0
running=0
start_target() {  # name, corpus, seeds
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$@" &
  running=$((running + 1))
}
start_target open_read_write_fuzz "$corpus" "$seeds"
mkdir -p "$build/journal-seeds"
start_target journal_replay_fuzz "$build/journal-fuzz-corpus" "$build/journal-seeds"
start_target nbd_session_fuzz "$build/nbd-fuzz-corpus" "$root/tests/fuzz/nbd_seeds"
mkdir -p "$build/disk-view-seeds"
start_target disk_view_fuzz "$build/disk-view-fuzz-corpus" "$build/disk-view-seeds"
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
