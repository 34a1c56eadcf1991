#!/usr/bin/env bash
# Builds the project and runs the whole test suite: once in a normal build
# (the shared library), once with the static library, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, once more the multi-threaded
# cases under ThreadSanitizer, and the fuzz target for a bounded time; then
# builds the Debian packages, checks them with lintian, installs them into a
# throwaway overlay and smoke-tests the installed files
# (scripts/package-test.sh).  Exits non-zero when anything fails.
#
#   scripts/test.sh            everything
#   FUZZ_SECONDS=0 scripts/test.sh   skip the fuzz run
#   STATIC=0 scripts/test.sh         skip the static-library suite
#   PACKAGES=0 scripts/test.sh       skip the package stage
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
STATIC="${STATIC:-1}"
PACKAGES="${PACKAGES:-1}"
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
if [ "$STATIC" != "0" ]; then
  run_suite "static library" build-static -DBUILD_SHARED_LIBS=OFF
fi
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
if [ "$PACKAGES" != "0" ]; then
  echo "=== Debian packages: build, lintian, install, smoke test ==="
  JOBS="$JOBS" "$ROOT/scripts/package-test.sh"
fi
echo "=== all suites passed ==="
