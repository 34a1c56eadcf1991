#!/usr/bin/env bash
# journal_open_bench.sh: what opening an image with a live write-ahead
# journal costs, for the journals that used to be slow to replay.
#
#   bench/journal_open_bench.sh
#
#   1. A crafted 10.6 MB image whose journal holds 200,000 records that all
#      name one 1 MiB stored form (valid checksums): `dsktool info`.
#   2. 1 GiB of text that compresses well written through `dsktool serve --writable`
#      with nbdcopy and no flush, the server then killed with SIGKILL:
#      records left in the journal, and `dsktool info` after the kill.
#
# BASE_DSKTOOL (optional): another build's dsktool (bench/durability_bench.sh
# leaves main's in its BENCH_DIR), measured in the same run beside this
# tree's.  Settings as bench/common.sh (REPEAT runs per figure, median).
set -euo pipefail
source "$(dirname "$0")/common.sh"
bench_build
mkdir -p "$bench_dir"
out=$bench_dir/journal-open
mkdir -p "$out"

median_seconds() {  # command...: the median wall time of REPEAT runs
  local times=()
  for _ in $(seq "$repeat"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (repeat + 1) / 2 ))p"
}

# 1. The crafted image.
python3 - "$out/one-form.img" <<'PY'
import struct, sys, zlib
path = sys.argv[1]
block_sectors, blocks, records = 2047, 4, 200000
block = block_sectors * 512
header = b"PkdDrive" + struct.pack(">9I", 76, 1, 0xE, 0, block_sectors, blocks, blocks * block_sectors, 1, 1)
header += bytes(32)
data_start = 76 + 8 * blocks + 8
start = data_start + 1024
generation = 0x1234567890ABCDEF
def entry(offset, length):
    return (length << 44) | offset
def anchor(sequence):
    b = b"DskAnchr" + struct.pack(">QQQ", sequence, generation, start)
    return (b + struct.pack(">I", zlib.crc32(b))).ljust(512, b"\0")
def record(number, block_no, offset, length, crc, inline):
    b = b"DskJrnl1" + struct.pack(">QIIQIII", generation, number, block_no, entry(offset, length), crc, inline, 0)
    return b + struct.pack(">I", zlib.crc32(b))
form = bytes((i * 7) & 0xFF for i in range(block))
crc = zlib.crc32(form)
with open(path, "wb") as f:
    f.write(header + bytes(8 * blocks) + b"EndOfLis" + anchor(1) + bytes(512))
    f.write(record(0, 0, start + 48, block, crc, block) + form)
    for n in range(1, records):
        f.write(record(n, n % blocks, start + 48, block, crc, 0))
PY
printf 'crafted image: %s bytes, 200000 records on one form\n' "$(stat -c %s "$out/one-form.img")"
for side in now base; do
  tool=$dsktool
  [[ $side == base ]] && { [[ -n ${BASE_DSKTOOL:-} ]] || continue; tool=$BASE_DSKTOOL; }
  printf '%s: info of the crafted image: %s s\n' "$side" "$(median_seconds "$tool" info "$out/one-form.img")"
done

# 2. 1 GiB without a flush, then SIGKILL.
gib=$out/gib.raw
if [[ ! -f $gib ]]; then
  # Text that deflates to a few dozen bytes a block: 1 GiB stores far less
  # than the writer's 64 MiB limit, so only the record limit ends a journal.
  { yes "journal" || true; } | head -c $((1 << 30)) > "$gib"
fi
for side in now base; do
  tool=$dsktool
  [[ $side == base ]] && { [[ -n ${BASE_DSKTOOL:-} ]] || continue; tool=$BASE_DSKTOOL; }
  rm -f "$out/gib.img" "$out/gib.sock"
  "$tool" create "$out/gib.img" --size 1G >/dev/null
  "$tool" serve "$out/gib.img" --writable --unix "$out/gib.sock" 2>/dev/null &
  pid=$!
  for _ in $(seq 200); do [[ -S $out/gib.sock ]] && break; sleep 0.05; done
  nbdcopy "$gib" "nbd+unix:///?socket=$out/gib.sock"
  kill -KILL "$pid"; wait "$pid" 2>/dev/null || true
  # check exits 3 for an image with dead bytes.
  newer=$({ "$dsktool" check "$out/gib.img" || true; } | sed -n 's/^journal: \([0-9]*\) blocks newer.*/\1/p')
  printf '%s: 1 GiB without a flush, killed: %s blocks newer than the map; info after the kill: %s s\n' \
    "$side" "${newer:-0}" "$(median_seconds "$tool" info "$out/gib.img")"
done
