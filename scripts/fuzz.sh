#!/usr/bin/env bash
# Builds the fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz, makes the seed corpus, and
# fuzzes for a bounded time.
#
#   scripts/fuzz.sh [seconds]        default 60
#
# Prints the number of executions; exits non-zero when the fuzzer finds a
# crash (the reproducer is left in build-fuzz/fuzz-artifacts/).
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${FUZZ_BUILD_JOBS:-8}"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found; skipping the fuzz run" >&2
  exit 0
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDISKIMAGE_BUILD_FUZZ=ON -DDISKIMAGE_BUILD_TESTS=ON -DDISKIMAGE_BUILD_TOOLS=OFF \
  -DDISKIMAGE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target open_read_write_fuzz fuzz_make_seeds >/dev/null

seeds="$build/fuzz-seeds"
corpus="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$seeds" "$corpus" "$artifacts"
"$build/tests/fuzz/fuzz_make_seeds" "$seeds"

log="$build/fuzz.log"
status=0
"$build/tests/fuzz/open_read_write_fuzz" -max_total_time="$seconds" -max_len=65536 \
  -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?

runs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)"
echo "fuzz: ${runs:-unknown} executions in ${seconds} s (corpus $(ls "$corpus" | wc -l) files)"
if [ "$status" -ne 0 ]; then
  echo "fuzz: the fuzzer failed (status $status); see $log and $artifacts" >&2
  grep -E 'ERROR|SUMMARY|Test unit written' "$log" >&2 || true
  exit 1
fi
