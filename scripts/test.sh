#!/usr/bin/env bash
# Builds the project and runs the whole test suite: once in a normal build,
# once under AddressSanitizer + UndefinedBehaviorSanitizer, once more the
# multi-threaded cases under ThreadSanitizer, and the fuzz target for a
# bounded time.  Exits non-zero when anything fails.
#
#   scripts/test.sh            everything
#   FUZZ_SECONDS=0 scripts/test.sh   skip the fuzz run
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
cd "$ROOT"

run_suite() {  # name, build dir, extra cmake args...
  local name="$1" dir="$2"; shift 2
  echo "=== $name build ($dir) ==="
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDISKIMAGE_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" >/dev/null
  echo "=== $name tests ==="
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 1200 ${CTEST_ARGS:-}
}

run_suite normal build
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite "address+undefined sanitizer" build-asan -DDISKIMAGE_SANITIZE=address,undefined
# The cases that run threads carry the ctest label "threads" (tests/CMakeLists.txt).
TSAN_OPTIONS=halt_on_error=1 CTEST_ARGS="-L threads" \
  run_suite "thread sanitizer" build-tsan -DDISKIMAGE_SANITIZE=thread

if [ "$FUZZ_SECONDS" != "0" ] && [ -x "$ROOT/scripts/fuzz.sh" ]; then
  echo "=== fuzzing for ${FUZZ_SECONDS}s ==="
  "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
fi
echo "=== all suites passed ==="
