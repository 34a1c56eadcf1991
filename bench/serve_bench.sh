#!/usr/bin/env bash
# serve_bench.sh [BUILD_DIR] [SIZE_MIB]
#
# Serving an image over the network block device protocol, three peers
# measured in one run on this machine:
#   - dsktool serve, on the image dskpak makes of the disk;
#   - nbdkit with nbdkit-diskimage-plugin.so, on the same image;
#   - qemu-nbd, on a compressed qcow2 made from the same raw disk with
#     `qemu-img convert -c`.
# Rows:
#   - sequential read throughput through nbdcopy (its default connections);
#   - fio (--ioengine=nbd) random 4 KiB reads at queue depth 1 and 16;
#   - nbdcopy writing 64 MiB of the disk into an empty writable image (an
#     image with no block / an empty qcow2): time and the file's final size;
#   - nbdcopy reading a mostly empty 1 GiB disk (16 MiB of data), where
#     block status lets the copy skip the empty part.
# Then the limits of dsktool serve (bench/serve_limits.py): peak memory
# under 128 clients that never read their replies and under 128 clients
# sending maximal writes to a read-only export; the wait of a legitimate
# client while 145 idle connections and 128 slow handshakes are open.
#
# Every server listens on a Unix-domain socket; every loop is bounded.
# Files are read once before timing so that all are in the page cache.
#
# Defaults: BUILD_DIR ./build, SIZE_MIB 256.  Needs dskpak, dsktool,
# tests/pack_diff and the plugin built in BUILD_DIR, and qemu-img,
# qemu-nbd, nbdkit, nbdcopy, fio and mke2fs installed.
set -euo pipefail

build=${1:-build}
size_mib=${2:-256}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
dskpak=$build/tool/dskpak
dsktool=$build/tool/dsktool/dsktool
pack_diff=$build/tests/pack_diff
plugin=$build/nbdkit/nbdkit-diskimage-plugin.so

for tool in qemu-img qemu-nbd nbdkit nbdcopy fio; do
  command -v "$tool" >/dev/null || { echo "serve_bench.sh: $tool not found" >&2; exit 2; }
done
for program in "$dskpak" "$dsktool" "$pack_diff" "$plugin"; do
  [[ -e $program ]] || { echo "serve_bench.sh: $program not built" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/serve-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.2f", e - s }'; }
wait_socket() {
  for _ in $(seq 200); do [[ -S $1 ]] && return 0; sleep 0.05; done
  echo "serve_bench.sh: no server on $1" >&2
  exit 1
}

# Starts one server of each kind on IMAGE (dsktool image) and QCOW2, with
# sockets named after TAG; FLAGS "ro" or "rw".
start_servers() {  # tag, image, qcow2, ro|rw
  local tag=$1 image=$2 qcow=$3 mode=$4 writable=() nbdkit_ro=() qemu_ro=()
  if [[ $mode == rw ]]; then writable=(--writable); else nbdkit_ro=(-r); qemu_ro=(-r); fi
  "$dsktool" -q serve "$image" "${writable[@]}" --unix "$work/$tag-dsk.sock" \
    2>>"$work/dsk.log" &
  pids+=($!)
  nbdkit -f "${nbdkit_ro[@]}" -U "$work/$tag-kit.sock" "$plugin" "$image.kit" \
    2>>"$work/kit.log" &
  pids+=($!)
  qemu-nbd "${qemu_ro[@]}" -t -e 16 -f qcow2 -k "$work/$tag-qemu.sock" "$qcow" \
    2>>"$work/qemu.log" &
  pids+=($!)
  for peer in dsk kit qemu; do wait_socket "$work/$tag-$peer.sock"; done
}
stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
uri() { echo "nbd+unix:///?socket=$work/$1-$2.sock"; }

# Best of three nbdcopy passes to null:, in MiB/s.
copy_rate() {  # uri, MiB
  local best=0 start end rate
  for _ in 1 2 3; do
    start=$(now)
    nbdcopy "$1" null:
    end=$(now)
    rate=$(awk -v s="$start" -v e="$end" -v m="$2" 'BEGIN { printf "%.0f", m / (e - s) }')
    ((rate > best)) && best=$rate
  done
  echo "$best"
}

# fio random 4 KiB reads for 5 seconds at the given depth: IOPS.
fio_rate() {  # uri, depth
  fio --name=rand --ioengine=nbd --uri="$1" --rw=randread --bs=4k --iodepth="$2" \
    --runtime=5 --time_based --norandommap --output-format=terse --terse-version=3 \
    2>/dev/null | awk -F';' '$1 == "3" { print $8; exit }'
}

# Seconds of one nbdcopy.
copy_time() {  # source, destination
  local start end
  start=$(now)
  nbdcopy "$1" "$2"
  end=$(now)
  elapsed "$start" "$end"
}

echo "building a ${size_mib} MiB disk dump..." >&2
geometry=$("$here/make_disk_dump.sh" "$size_mib" "$work/disk.raw" | tail -n 1)
read -r _ cylinders heads sectors <<<"$geometry"
"$dskpak" "$work/disk.raw" "$work/disk.img" 0 "$cylinders" "$heads" "$sectors" >/dev/null
cp "$work/disk.img" "$work/disk.img.kit"  # the plugin's copy, so both may be served at once
qemu-img convert -q -c -f raw -O qcow2 "$work/disk.raw" "$work/disk.qcow2"

# --- reads ---------------------------------------------------------------
start_servers read "$work/disk.img" "$work/disk.qcow2" ro
for peer in dsk kit qemu; do nbdcopy "$(uri read $peer)" null:; done  # warm-up
declare -A seq rand1 rand16
for peer in dsk kit qemu; do
  seq[$peer]=$(copy_rate "$(uri read $peer)" "$size_mib")
  rand1[$peer]=$(fio_rate "$(uri read $peer)" 1)
  rand16[$peer]=$(fio_rate "$(uri read $peer)" 16)
done
stop_servers

# --- 64 MiB written into an empty image ----------------------------------
# 64 MiB = 128 x 16 x 64 sectors.
head -c $((64 << 20)) "$work/disk.raw" >"$work/write.raw"
: >"$work/empty.raw"
"$pack_diff" "$work/empty.raw" 0 "$work/empty.img" - 128 16 64 8 1 2
cp "$work/empty.img" "$work/empty.img.kit"
qemu-img create -q -f qcow2 "$work/empty.qcow2" 64M
start_servers write "$work/empty.img" "$work/empty.qcow2" rw
declare -A wtime wsize
for peer in dsk kit qemu; do wtime[$peer]=$(copy_time "$work/write.raw" "$(uri write $peer)"); done
stop_servers
wsize[dsk]=$(stat -c %s "$work/empty.img")
wsize[kit]=$(stat -c %s "$work/empty.img.kit")
wsize[qemu]=$(stat -c %s "$work/empty.qcow2")

# --- a mostly empty 1 GiB disk -------------------------------------------
# 1 GiB = 2048 x 16 x 64 sectors; 16 MiB of data at the start.
truncate -s 1G "$work/sparse.raw"
dd if="$work/disk.raw" of="$work/sparse.raw" bs=1M count=16 conv=notrunc status=none
"$dskpak" "$work/sparse.raw" "$work/sparse.img" 0 2048 16 64 >/dev/null
cp "$work/sparse.img" "$work/sparse.img.kit"
qemu-img convert -q -c -f raw -O qcow2 "$work/sparse.raw" "$work/sparse.qcow2"
start_servers sparse "$work/sparse.img" "$work/sparse.qcow2" ro
declare -A stime
for peer in dsk kit qemu; do stime[$peer]=$(copy_time "$(uri sparse $peer)" null:); done
stop_servers

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() {  # label, figures of dsktool serve, the plugin, qemu-nbd
  printf '%-46s %12s %12s %12s %8s %8s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")" \
    "$(ratio "$3" "$4")"
}

printf '\nserving a %d MiB disk dump (geometry %s x %s x %s), %s processors, one run\n\n' \
  "$size_mib" "$cylinders" "$heads" "$sectors" "$(nproc)"
printf '%-46s %12s %12s %12s %8s %8s\n' "measure" "dsktool" "plugin" "qemu-nbd" "dsk/qemu" \
  "kit/qemu"
row "image file bytes (dskpak / qcow2 -c)" "$(stat -c %s "$work/disk.img")" \
  "$(stat -c %s "$work/disk.img")" "$(stat -c %s "$work/disk.qcow2")"
row "sequential read, nbdcopy, MiB/s" "${seq[dsk]}" "${seq[kit]}" "${seq[qemu]}"
row "random 4 KiB reads, fio depth 1, IOPS" "${rand1[dsk]}" "${rand1[kit]}" "${rand1[qemu]}"
row "random 4 KiB reads, fio depth 16, IOPS" "${rand16[dsk]}" "${rand16[kit]}" "${rand16[qemu]}"
row "nbdcopy 64 MiB into an empty image, s" "${wtime[dsk]}" "${wtime[kit]}" "${wtime[qemu]}"
row "  its file afterwards, bytes" "${wsize[dsk]}" "${wsize[kit]}" "${wsize[qemu]}"
row "nbdcopy of a 1 GiB disk, 16 MiB used, s" "${stime[dsk]}" "${stime[kit]}" "${stime[qemu]}"
printf '\nsequential: best of 3 passes; fio: 5 s each; qemu-nbd with -e 16 on the qcow2\n'

# --- limits of dsktool serve ---------------------------------------------
/usr/bin/python3 "$here/serve_limits.py" "$dsktool" "$work/disk.img"
