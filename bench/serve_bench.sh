#!/usr/bin/env bash
# serve_bench.sh [BUILD_DIR] [SIZE_MIB]
#
# Serving an image over the network block device protocol, every peer
# measured in one run on this machine, in ROUNDS rounds (default 2):
#   - dsktool serve, on the image dskpak makes of the disk;
#   - nbdkit with nbdkit-diskimage-plugin.so, on the same image;
#   - qemu-nbd, on a compressed qcow2 made from the same raw disk with
#     `qemu-img convert -c`;
#   - the ceiling: nbdkit's memory plugin holding the same disk (filled by
#     nbdcopy), and its pattern plugin, which do no decoding and no storage
#     work, so they show what the client and the socket allow.
# Rows:
#   - sequential read throughput through nbdcopy, with its default
#     connections and with --connections=4;
#   - fio (--ioengine=nbd) random 4 KiB reads at queue depth 1 and 16, and
#     at depth 16 with numjobs=4;
#   - nbdcopy writing 64 MiB of the disk into an empty writable image (an
#     image with no block / an empty qcow2 / an empty memory disk), once
#     into a pack_diff-made image and once into a `dsktool create`d one:
#     time and the file's final size beside dskpak's image of the same data;
#   - nbdcopy reading a mostly empty 1 GiB disk (16 MiB of data), where
#     block status lets the copy skip the empty part.
# Each figure is followed by its ratio to the memory plugin's (time rows:
# the memory plugin's time over the peer's, so 1.00 is the ceiling).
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
# qemu-nbd, nbdkit (with its memory and pattern plugins), nbdcopy, fio and
# mke2fs installed.
set -euo pipefail

build=${1:-build}
size_mib=${2:-256}
rounds=${ROUNDS:-2}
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

peers=(dsk kit qemu mem pat)
# Starts one server of each kind on IMAGE (dsktool image), QCOW2 and, for
# the memory plugin, RAW (copied in with nbdcopy; empty for "-"), with
# sockets named after TAG; FLAGS "ro" or "rw".
start_servers() {  # tag, image, qcow2, ro|rw, raw, bytes
  local tag=$1 image=$2 qcow=$3 mode=$4 raw=$5 bytes=$6 writable=() nbdkit_ro=() qemu_ro=()
  if [[ $mode == rw ]]; then writable=(--writable); else nbdkit_ro=(-r); qemu_ro=(-r); fi
  nbdkit -f -U "$work/$tag-mem.sock" memory "$bytes" 2>>"$work/mem.log" &
  pids+=($!)
  nbdkit -f -r -U "$work/$tag-pat.sock" pattern "$bytes" 2>>"$work/pat.log" &
  pids+=($!)
  wait_socket "$work/$tag-mem.sock"
  [[ $raw == - ]] || nbdcopy "$raw" "nbd+unix:///?socket=$work/$tag-mem.sock"
  "$dsktool" -q serve "$image" "${writable[@]}" --unix "$work/$tag-dsk.sock" \
    2>>"$work/dsk.log" &
  pids+=($!)
  nbdkit -f "${nbdkit_ro[@]}" -U "$work/$tag-kit.sock" "$plugin" "$image.kit" \
    2>>"$work/kit.log" &
  pids+=($!)
  qemu-nbd "${qemu_ro[@]}" -t -e 16 -f qcow2 -k "$work/$tag-qemu.sock" "$qcow" \
    2>>"$work/qemu.log" &
  pids+=($!)
  for peer in "${peers[@]}"; do wait_socket "$work/$tag-$peer.sock"; done
}
stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  rm -f "$work"/*.sock  # the next round waits for new ones
}
uri() { echo "nbd+unix:///?socket=$work/$1-$2.sock"; }

# Best of three nbdcopy passes to null:, in MiB/s.
copy_rate() {  # uri, MiB, [nbdcopy options]
  local best=0 start end rate
  for _ in 1 2 3; do
    start=$(now)
    nbdcopy "${@:3}" "$1" null:
    end=$(now)
    rate=$(awk -v s="$start" -v e="$end" -v m="$2" 'BEGIN { printf "%.0f", m / (e - s) }')
    ((rate > best)) && best=$rate
  done
  echo "$best"
}

# fio random 4 KiB reads for 5 seconds at the given depth and job count:
# IOPS of all jobs together.
fio_rate() {  # uri, depth, [jobs]
  fio --name=rand --ioengine=nbd --uri="$1" --rw=randread --bs=4k --iodepth="$2" \
    --numjobs="${3:-1}" --group_reporting --runtime=5 --time_based --norandommap \
    --output-format=terse --terse-version=3 2>/dev/null | awk -F';' '$1 == "3" { print $8; exit }'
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

bytes=$(stat -c %s "$work/disk.raw")
head -c $((64 << 20)) "$work/disk.raw" >"$work/write.raw"
"$dskpak" "$work/write.raw" "$work/write-packed.img" 0 128 16 64 >/dev/null
truncate -s 1G "$work/sparse.raw"
dd if="$work/disk.raw" of="$work/sparse.raw" bs=1M count=16 conv=notrunc status=none
"$dskpak" "$work/sparse.raw" "$work/sparse.img" 0 2048 16 64 >/dev/null
cp "$work/sparse.img" "$work/sparse.img.kit"
qemu-img convert -q -c -f raw -O qcow2 "$work/sparse.raw" "$work/sparse.qcow2"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() {  # label, higher|lower, figures of dsk kit qemu mem pat
  local label=$1 better=$2; shift 2
  local -a f=("$@") out=()
  for v in "${f[@]}"; do
    if [[ $better == higher ]]; then out+=("$v ($(ratio "$v" "${f[3]}"))"); else out+=("$v ($(ratio "${f[3]}" "$v"))"); fi
  done
  printf '%-44s %15s %15s %15s %15s %15s\n' "$label" "${out[@]}"
}

for round in $(seq "$rounds"); do
  # --- reads -------------------------------------------------------------
  start_servers read "$work/disk.img" "$work/disk.qcow2" ro "$work/disk.raw" "$bytes"
  for peer in "${peers[@]}"; do nbdcopy "$(uri read $peer)" null:; done  # warm-up
  declare -A seq seq4 rand1 rand16 rand16x4
  for peer in "${peers[@]}"; do
    seq[$peer]=$(copy_rate "$(uri read $peer)" "$size_mib")
    seq4[$peer]=$(copy_rate "$(uri read $peer)" "$size_mib" --connections=4)
    rand1[$peer]=$(fio_rate "$(uri read $peer)" 1)
    rand16[$peer]=$(fio_rate "$(uri read $peer)" 16)
    rand16x4[$peer]=$(fio_rate "$(uri read $peer)" 16 4)
  done
  stop_servers

  # --- 64 MiB written into an empty image (pack_diff-made, then created) --
  # 64 MiB = 128 x 16 x 64 sectors.
  declare -A wtime wsize ctime csize
  for kind in packdiff created; do
    rm -f "$work/empty.img" "$work/empty.img.kit" "$work/empty.qcow2"
    if [[ $kind == packdiff ]]; then
      : >"$work/empty.raw"
      "$pack_diff" "$work/empty.raw" 0 "$work/empty.img" - 128 16 64 8 1 2
    else
      "$dsktool" -q create "$work/empty.img" --geometry 128,16,64
    fi
    cp "$work/empty.img" "$work/empty.img.kit"
    qemu-img create -q -f qcow2 "$work/empty.qcow2" 64M
    start_servers "w$kind" "$work/empty.img" "$work/empty.qcow2" rw - $((64 << 20))
    for peer in dsk kit qemu mem; do
      t=$(copy_time "$work/write.raw" "$(uri "w$kind" $peer)")
      if [[ $kind == packdiff ]]; then wtime[$peer]=$t; else ctime[$peer]=$t; fi
    done
    stop_servers
    if [[ $kind == packdiff ]]; then
      wsize[dsk]=$(stat -c %s "$work/empty.img"); wsize[kit]=$(stat -c %s "$work/empty.img.kit")
    else
      csize[dsk]=$(stat -c %s "$work/empty.img"); csize[kit]=$(stat -c %s "$work/empty.img.kit")
    fi
  done
  wtime[pat]=-; ctime[pat]=-

  # --- a mostly empty 1 GiB disk -----------------------------------------
  start_servers sparse "$work/sparse.img" "$work/sparse.qcow2" ro "$work/sparse.raw" $((1 << 30))
  declare -A stime
  for peer in "${peers[@]}"; do stime[$peer]=$(copy_time "$(uri sparse $peer)" null:); done
  stop_servers

  printf '\nround %d of %d: serving a %d MiB disk dump (geometry %s x %s x %s), %s processors, load %s\n' \
    "$round" "$rounds" "$size_mib" "$cylinders" "$heads" "$sectors" "$(nproc)" "$(cut -d' ' -f1 /proc/loadavg)"
  printf '(ratio to the memory plugin, the ceiling, in brackets)\n\n'
  printf '%-44s %15s %15s %15s %15s %15s\n' "measure" "dsktool" "plugin" "qemu-nbd" "memory" "pattern"
  printf '%-44s %15s %15s %15s\n' "image file bytes (dskpak / qcow2 -c)" "$(stat -c %s "$work/disk.img")" \
    "$(stat -c %s "$work/disk.img")" "$(stat -c %s "$work/disk.qcow2")"
  row "sequential read, nbdcopy, MiB/s" higher "${seq[dsk]}" "${seq[kit]}" "${seq[qemu]}" "${seq[mem]}" "${seq[pat]}"
  row "  with --connections=4" higher "${seq4[dsk]}" "${seq4[kit]}" "${seq4[qemu]}" "${seq4[mem]}" "${seq4[pat]}"
  row "random 4 KiB reads, depth 1, IOPS" higher "${rand1[dsk]}" "${rand1[kit]}" "${rand1[qemu]}" "${rand1[mem]}" "${rand1[pat]}"
  row "random 4 KiB reads, depth 16, IOPS" higher "${rand16[dsk]}" "${rand16[kit]}" "${rand16[qemu]}" "${rand16[mem]}" "${rand16[pat]}"
  row "  with numjobs=4" higher "${rand16x4[dsk]}" "${rand16x4[kit]}" "${rand16x4[qemu]}" "${rand16x4[mem]}" "${rand16x4[pat]}"
  row "nbdcopy 64 MiB into an empty image, s" lower "${wtime[dsk]}" "${wtime[kit]}" "${wtime[qemu]}" "${wtime[mem]}" -
  row "  into a created one, s" lower "${ctime[dsk]}" "${ctime[kit]}" "${ctime[qemu]}" "${ctime[mem]}" -
  printf '%-44s %15s %15s %15s\n' "  files afterwards / dskpak's image, bytes" \
    "${csize[dsk]} ($(ratio "${csize[dsk]}" "$(stat -c %s "$work/write-packed.img")"))" \
    "${csize[kit]} ($(ratio "${csize[kit]}" "$(stat -c %s "$work/write-packed.img")"))" \
    "$(stat -c %s "$work/write-packed.img")"
  row "nbdcopy of a 1 GiB disk, 16 MiB used, s" lower "${stime[dsk]}" "${stime[kit]}" "${stime[qemu]}" "${stime[mem]}" "${stime[pat]}"
done
printf '\nsequential: best of 3 passes; fio: 5 s each; qemu-nbd with -e 16 on the qcow2\n'

# --- limits of dsktool serve ---------------------------------------------
/usr/bin/python3 "$here/serve_limits.py" "$dsktool" "$work/disk.img"
