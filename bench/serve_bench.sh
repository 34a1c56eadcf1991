#!/usr/bin/env bash
# serve_bench.sh [BUILD_DIR] [SIZE_MIB] [RANDOM_READS]
#
# Serving an image over the network block device protocol, against
# qemu-nbd serving a compressed qcow2 made from the same raw disk with
# `qemu-img convert -c`, on this machine, in one run:
#   - sequential read throughput through nbdcopy (one connection, and
#     nbdcopy's default, which opens several when the server allows it);
#   - random 4 KiB reads per second from one client, one request at a time
#     (tests/nbd_random_read, a bounded loop at seeded random offsets).
# dsktool serve runs on one thread (the library is single-threaded), while
# qemu-nbd inflates clusters on a pool of threads; a second qemu-nbd pinned
# to one CPU (taskset) gives the like-for-like figure.
# Both servers listen on Unix-domain sockets; both files are read once
# before timing so that both are in the page cache.
#
# Defaults: BUILD_DIR ./build, SIZE_MIB 256, RANDOM_READS 20000.  Needs
# dskpak, dsktool and tests/nbd_random_read built in BUILD_DIR, and
# qemu-img, qemu-nbd, nbdcopy and mke2fs installed.
set -euo pipefail

build=${1:-build}
size_mib=${2:-256}
random_reads=${3:-20000}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
dskpak=$build/tool/dskpak
dsktool=$build/tool/dsktool/dsktool
reader=$build/tests/nbd_random_read

for tool in qemu-img qemu-nbd nbdcopy taskset; do
  command -v "$tool" >/dev/null || { echo "serve_bench.sh: $tool not found" >&2; exit 2; }
done
for program in "$dskpak" "$dsktool" "$reader"; do
  [[ -x $program ]] || { echo "serve_bench.sh: $program not built" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/serve-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "building a ${size_mib} MiB disk dump..." >&2
geometry=$("$here/make_disk_dump.sh" "$size_mib" "$work/disk.raw" | tail -n 1)
read -r _ cylinders heads sectors <<<"$geometry"
"$dskpak" "$work/disk.raw" "$work/disk.img" 0 "$cylinders" "$heads" "$sectors" >/dev/null
qemu-img convert -q -c -f raw -O qcow2 "$work/disk.raw" "$work/disk.qcow2"

"$dsktool" serve "$work/disk.img" --unix "$work/dsk.sock" 2>"$work/dsk.log" &
pids+=($!)
qemu-nbd -r -t -e 8 -f qcow2 -k "$work/qemu.sock" "$work/disk.qcow2" 2>"$work/qemu.log" &
pids+=($!)
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
taskset -c "$cpu" qemu-nbd -r -t -e 8 -f qcow2 -k "$work/qemu1.sock" "$work/disk.qcow2" \
  2>"$work/qemu1.log" &
pids+=($!)
for sock in dsk qemu qemu1; do
  for _ in $(seq 100); do [[ -S $work/$sock.sock ]] && break; sleep 0.1; done
done
dsk_uri="nbd+unix:///?socket=$work/dsk.sock"
qemu_uri="nbd+unix:///?socket=$work/qemu.sock"
qemu1_uri="nbd+unix:///?socket=$work/qemu1.sock"

now() { date +%s.%N; }

# Best of three runs of nbdcopy to null:, in MiB/s.
copy_rate() {
  local uri=$1 extra=$2 best=0 start end rate
  for _ in 1 2 3; do
    start=$(now)
    # shellcheck disable=SC2086
    nbdcopy $extra "$uri" null:
    end=$(now)
    rate=$(awk -v s="$start" -v e="$end" -v m="$size_mib" 'BEGIN { printf "%.0f", m / (e - s) }')
    ((rate > best)) && best=$rate
  done
  echo "$best"
}

# Best of three runs of the random reader, in reads per second.
random_rate() {
  local sock=$1 best=0 rate seed
  for seed in 1 2 3; do
    rate=$("$reader" "$sock" "$random_reads" "$seed" | sed 's/.*reads_per_second=\([0-9]*\).*/\1/')
    ((rate > best)) && best=$rate
  done
  echo "$best"
}

# Warm-up: both files read whole once.
nbdcopy "$dsk_uri" null:
nbdcopy "$qemu_uri" null:

dsk_seq1=$(copy_rate "$dsk_uri" "--connections=1")
qemu_seq1=$(copy_rate "$qemu_uri" "--connections=1")
qemu1_seq1=$(copy_rate "$qemu1_uri" "--connections=1")
dsk_seq=$(copy_rate "$dsk_uri" "")
qemu_seq=$(copy_rate "$qemu_uri" "")
qemu1_seq=$(copy_rate "$qemu1_uri" "")
dsk_rand=$(random_rate "$work/dsk.sock")
qemu_rand=$(random_rate "$work/qemu.sock")
qemu1_rand=$(random_rate "$work/qemu1.sock")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
size_of() { stat -c %s "$1"; }

row() {  # label, dsktool figure, qemu-nbd figure, qemu-nbd one-CPU figure
  printf '%-42s %10s %10s %10s %8s %8s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$3")" \
    "$(ratio "$2" "$4")"
}

printf '\nserving a %d MiB disk dump (geometry %s x %s x %s), this machine, one run\n\n' \
  "$size_mib" "$cylinders" "$heads" "$sectors"
printf '%-42s %10s %10s %10s %8s %8s\n' "measure" "dsktool" "qemu-nbd" "qemu 1cpu" \
  "ratio" "ratio1"
dsk_bytes=$(size_of "$work/disk.img")
qcow_bytes=$(size_of "$work/disk.qcow2")
row "image file bytes (dskpak / qcow2 -c)" "$dsk_bytes" "$qcow_bytes" "$qcow_bytes"
row "sequential, nbdcopy 1 connection, MiB/s" "$dsk_seq1" "$qemu_seq1" "$qemu1_seq1"
row "sequential, nbdcopy default, MiB/s" "$dsk_seq" "$qemu_seq" "$qemu1_seq"
row "random 4 KiB reads/s, 1 client" "$dsk_rand" "$qemu_rand" "$qemu1_rand"
printf '\nratio = dsktool serve / qemu-nbd; ratio1 = dsktool serve / qemu-nbd on one CPU\n'
printf 'sequential: best of 3 passes; random: best of 3 x %d reads\n' "$random_reads"
