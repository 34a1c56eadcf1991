# Sourced by the bench scripts: the shared settings, a Release build of the
# tree, and the cached disk dump.
#
# Settings (environment): BENCH_DIR (default /tmp/dskbench), BUILD_DIR
# (default <source>/build-bench), JOBS (build jobs, default 8), REPEAT
# (runs per figure, default 3).  The first argument of the script is the
# dump's size in MiB (default 500).

size_mib=${1:-500}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_dir=${BENCH_DIR:-/tmp/dskbench}
build_dir=${BUILD_DIR:-$source_dir/build-bench}
jobs=${JOBS:-8}
repeat=${REPEAT:-3}

say() { printf '%s\n' "$*" >&2; }
have() { command -v "$1" >/dev/null 2>&1; }

# bench_build [CMAKE ARGS...]: configures build_dir as a Release build the
# first time (with the arguments given) and re-configures it every later
# time, so that programs added to the tree since are picked up; then
# builds.  Sets dskpak and dsktool.
bench_build() {
  if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    say "configuring a Release build in $build_dir"
    cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DDISKIMAGE_BUILD_TESTS=OFF "$@" >/dev/null
  else
    cmake -S "$source_dir" -B "$build_dir" >/dev/null
    grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build_dir/CMakeCache.txt" ||
      say "warning: $build_dir is not a Release build; timings will not be representative"
  fi
  say "building in $build_dir"
  cmake --build "$build_dir" -j"$jobs" >/dev/null
  dskpak=$build_dir/tool/dskpak
  dsktool=$build_dir/tool/dsktool/dsktool
}

# bench_dump: makes (once) a size_mib disk dump in bench_dir with
# make_disk_dump.sh.  Sets out (the folder for outputs), dump, cylinders,
# heads, sectors and disk_bytes (the geometry's bytes).
bench_dump() {
  out=$bench_dir/out
  mkdir -p "$out"
  dump=$bench_dir/dump_${size_mib}.img
  if [[ ! -f $dump || ! -f $dump.geometry ]]; then
    say "making a ${size_mib} MiB disk dump"
    "$source_dir/bench/make_disk_dump.sh" "$size_mib" "$dump" | tail -n1 >"$dump.geometry"
  fi
  read -r _ cylinders heads sectors <"$dump.geometry"
  disk_bytes=$((cylinders * heads * sectors * 512))
}
