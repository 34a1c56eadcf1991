#!/usr/bin/env bash
# extract_bench.sh [SIZE_MIB]
#
# Gives a realistic disk dump (make_disk_dump.sh, default 500 MiB) back as
# a raw file from its compressed forms, each peer in the same run: dsktool
# extract of the dskpak image (on 1, 2, 4, 8 threads and one per core)
# against qemu-img convert -O raw of a qemu-img convert -c qcow2 of the
# same dump.  Prints wall seconds (best of REPEAT), MB/s of disk data
# (MB = 10^6 bytes), the time relative to qemu-img's, and whether the
# output equals the dump.  Also times dsktool verify and check on the same
# image for 1 thread and one per core, and both converters over an existing
# output (the previous run's, written just before: its pages may still be
# on their way to the disk).
#
# Environment: BENCH_DIR (default /tmp/dskbench), BUILD_DIR (Release build,
# default <source>/build-bench), JOBS (build jobs, default 8), REPEAT
# (default 3), THREADS (default "1 2 4 8 0"; 0 = one per core), KEEP=1
# keeps the outputs.
#
# Needs: cmake, a C++ compiler, mke2fs, qemu-img, md5sum.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
thread_counts=${THREADS:-1 2 4 8 0}

command -v qemu-img >/dev/null || { say "qemu-img is needed (package qemu-utils)"; exit 1; }

bench_build
bench_dump
input_bytes=$(stat -c %s "$dump")
expected=$(md5sum <"$dump" | cut -d' ' -f1)

say "packing the inputs"
"$dskpak" "$dump" "$out/x.img" 0 "$cylinders" "$heads" "$sectors" >/dev/null
qemu-img convert -c -O qcow2 "$dump" "$out/x.qcow2"
cat "$out/x.img" "$out/x.qcow2" >/dev/null  # into the page cache

# measure NAME OUTPUT COMMAND...: best wall time of REPEAT runs; the output
# file (or - for none) is compared with the dump.  With replace=1 an untimed
# first run writes the output, and every timed run writes over the output
# the run before it left.
rows=()
replace=0
measure() {
  local name=$1 output=$2 best="" start end s check="-"
  shift 2
  for ((k = 0; k < repeat; k++)); do
    rm -f "$out/raw"
    if ((replace)); then "$@" >/dev/null 2>&1 || true; fi
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$out/stderr" || { say "$name failed:"; cat "$out/stderr" >&2; rows+=("$name|-|FAILED"); return; }
    end=$(date +%s.%N)
    s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [[ -z $best ]] || awk -v s="$s" -v b="$best" 'BEGIN { exit !(s < b) }'; then best=$s; fi
  done
  if [[ $output != - ]]; then
    check="differs"
    [[ $(head -c "$input_bytes" "$output" | md5sum | cut -d' ' -f1) == "$expected" ]] && check="equal"
  fi
  rows+=("$name|$best|$check")
  say "  $name: $best s"
}

measure "qemu-img convert -O raw (qcow2 -c)" "$out/raw" qemu-img convert -O raw "$out/x.qcow2" "$out/raw"
for t in $thread_counts; do
  measure "dsktool extract --threads $t" "$out/raw" "$dsktool" extract "$out/x.img" "$out/raw" --threads "$t"
done
replace=1
measure "qemu-img convert over an existing raw" "$out/raw" qemu-img convert -O raw "$out/x.qcow2" "$out/raw"
measure "dsktool extract over an existing raw" "$out/raw" "$dsktool" extract "$out/x.img" "$out/raw"
replace=0
for t in 1 0; do
  measure "dsktool verify --threads $t" - "$dsktool" verify "$out/x.img" --threads "$t"
  measure "dsktool check --threads $t" - "$dsktool" check "$out/x.img" --threads "$t"
done

qemu_seconds=$(printf '%s\n' "${rows[0]}" | cut -d'|' -f2)
echo
echo "Raw disk back from a ${size_mib} MiB dump ($input_bytes bytes; image $(stat -c %s "$out/x.img") bytes, qcow2 $(stat -c %s "$out/x.qcow2") bytes)"
echo "$(nproc) cores: $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n1); load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %9s %9s %14s %8s\n' "program" "seconds" "MB/s" "qemu-img/this" "output"
for row in "${rows[@]}"; do
  IFS='|' read -r name seconds check <<<"$row"
  if [[ $seconds == - ]]; then printf '%-40s %9s\n' "$name" "FAILED"; continue; fi
  awk -v n="$name" -v s="$seconds" -v q="$qemu_seconds" -v b="$input_bytes" -v c="$check" 'BEGIN {
    printf "%-40s %9.3f %9.1f %14.2f %8s\n", n, s, b / s / 1e6, q / s, c }'
done
[[ ${KEEP:-0} == 1 ]] || rm -f "$out/x.img" "$out/x.qcow2" "$out/raw" "$out/stderr"
