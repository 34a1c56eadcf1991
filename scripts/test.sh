#!/usr/bin/env bash
# Builds the project and runs the whole test suite: once in a normal build
# (the shared library); once with the static library, where the hosts are
# linked with the archive and the tests labelled "static" run them (the
# other tests would run the same objects a second time); once under
# AddressSanitizer + UndefinedBehaviorSanitizer; once more the
# multi-threaded cases under ThreadSanitizer; and the fuzz targets for a
# bounded time.  Then it builds the Debian packages, checks them with
# lintian, installs them into a throwaway overlay and smoke-tests the
# installed files (scripts/package-test.sh).  Each stage prints its time at
# its end, and a table of them closes the run.  Exits non-zero when
# anything fails.
#
#   scripts/test.sh            everything
#   FUZZ_SECONDS=0 scripts/test.sh   skip the fuzz run (N: each target N s)
#   STATIC=0 scripts/test.sh         skip the static-library stage
#   PACKAGES=0 scripts/test.sh       skip the package stage
#   JOBS=N scripts/test.sh           N jobs for builds, tests and fuzzers
#   CCACHE=0 scripts/test.sh         compile without the compiler cache
#
# When ccache is installed, the compilers run through it with a cache in
# build-ccache/: the static stage compiles exactly what the normal stage
# did (only the links differ) and so takes its objects from the cache.  The
# cache is keyed by the preprocessed sources and the full command line, so
# a changed file or flag is compiled anew.  The package stage compiles
# without it, from the sources alone.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
STATIC="${STATIC:-1}"
PACKAGES="${PACKAGES:-1}"
cd "$ROOT"

if [ "${CCACHE:-1}" != "0" ] && command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-$ROOT/build-ccache}"
  # Objects do not depend on the build directory's name (sources and
  # include directories are absolute paths), so two build trees share them.
  export CCACHE_NOHASHDIR=1
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

# The stages' times, printed as each ends and as a table at the end.
STAGE_TIMES=()
stage_time() {  # name, text
  echo "=== $1: $2 ==="
  STAGE_TIMES+=("$(printf '%-28s %s' "$1" "$2")")
}
print_stage_times() {
  [ "${#STAGE_TIMES[@]}" -gt 0 ] || return 0
  echo "=== stage times ==="
  printf '%s\n' "${STAGE_TIMES[@]}"
  echo "total                        $SECONDS s"
}
trap print_stage_times EXIT

# Debug information for the stages' builds is line tables only: enough for
# the sanitizers' and the test programs' stack traces, and a fifth less
# compile time than full debug information.  The sanitizer builds optimise
# with -O1 (OPTIMIZE below): under instrumentation that compiles in half the
# time of -O2, and their tests ran as fast.
build_flags() {  # optimisation
  printf "%s\n" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDISKIMAGE_BUILD_BENCH=OFF
  echo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$1 -g1 -DNDEBUG"
  echo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$1 -g1 -DNDEBUG"
}

run_suite() {  # name, build dir, extra cmake args...
  local name="$1" dir="$2" start="$SECONDS" built flags
  shift 2
  mapfile -t flags < <(build_flags "${OPTIMIZE:--O2}")
  echo "=== $name build ($dir) ==="
  cmake -S "$ROOT" -B "$dir" "${flags[@]}" "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$JOBS" ${BUILD_TARGET:+--target $BUILD_TARGET} >/dev/null
  built="$SECONDS"
  echo "=== $name tests ==="
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 1200 ${CTEST_ARGS:-} |
    tee "$dir/ctest.log"
  stage_time "$name" "build $((built - start)) s, tests $((SECONDS - built)) s"
}

# The tests a stage's ctest reported as skipped (SKIPPED-ALL: a program or
# a tool missing).
skipped_tests() {  # build dir
  sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .*\*\*\*(Skipped|Not Run).*/\1/p' "$1/ctest.log" | sort -u
}

run_suite normal build
if [ "$STATIC" != "0" ]; then
  # Everything is built (the static configuration must build), and the
  # hosts of the archive run: the tools, the Python extension, the plugin,
  # the C header's test and the installed library's C hosts.
  CTEST_ARGS="-L static" run_suite "static library" build-static -DBUILD_SHARED_LIBS=OFF
fi
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 OPTIMIZE=-O1 \
  run_suite "address+undefined sanitizer" build-asan -DDISKIMAGE_SANITIZE=address,undefined
# The cases that run threads carry the ctest label "threads"
# (tests/CMakeLists.txt); the target threaded_tests builds what they run.
TSAN_OPTIONS=halt_on_error=1 CTEST_ARGS="-L threads" BUILD_TARGET=threaded_tests OPTIMIZE=-O1 \
  run_suite "thread sanitizer" build-tsan -DDISKIMAGE_SANITIZE=thread
# A test that ran in the normal build but skipped here lacks a program the
# target threaded_tests does not build.
not_built="$(comm -13 <(skipped_tests build) <(skipped_tests build-tsan))"
if [ -n "$not_built" ]; then
  echo "test.sh: skipped under ThreadSanitizer only (add what they run to threaded_tests):" $not_built >&2
  exit 1
fi

if [ "$FUZZ_SECONDS" != "0" ] && [ -x "$ROOT/scripts/fuzz.sh" ]; then
  echo "=== fuzzing for ${FUZZ_SECONDS}s ==="
  start="$SECONDS"
  JOBS="$JOBS" "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
  stage_time "fuzzing" "$((SECONDS - start)) s"
fi
if [ "$PACKAGES" != "0" ]; then
  echo "=== Debian packages: build, lintian, install, smoke test ==="
  start="$SECONDS"
  env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER JOBS="$JOBS" \
    "$ROOT/scripts/package-test.sh"
  stage_time "Debian packages" "$((SECONDS - start)) s"
fi
echo "=== all suites passed ==="
