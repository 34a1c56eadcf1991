#!/usr/bin/env bash
# Measures how the block size sets the size of a packed image, on a
# realistic disk dump, next to gzip -9 and a compressed qcow2.
#
#   bench/block_size_table.sh [BUILD_DIR] [WORK_DIR]
#
# The dump: a 16-head, 63-sector geometry of 1100 cylinders (541 MiB).  An
# ext4 file system of 480 MiB made with mke2fs -d from a copy of
# /usr/include, /usr/lib/python3.11 and /usr/lib/gcc (headers, byte code,
# libraries and executables; the file system ends up mostly full), then
# 32 MiB of random bytes (already compressed data), then zeros (sectors
# never written).
#
# Prints a Markdown table: output size, ratio to the raw dump and packing
# time for dsktool pack with 8, 128 and 2047-sector blocks (zlib), for
# gzip -9 and for qemu-img convert -c -O qcow2 (64 KiB clusters), plus the
# rate of random one-sector reads through each image of this format.
set -euo pipefail

BUILD_DIR=${1:-build}
WORK_DIR=${2:-$(mktemp -d /tmp/block-size-table.XXXXXX)}
DSKTOOL=$BUILD_DIR/tool/dsktool/dsktool
READ_BENCH=$BUILD_DIR/tests/random_reads
[ -x "$DSKTOOL" ] || { echo "no dsktool at $DSKTOOL (build first)" >&2; exit 1; }
for tool in mke2fs gzip qemu-img python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

CYLINDERS=1100 HEADS=16 SECTORS=63
DISK=$WORK_DIR/disk.raw
DISK_BYTES=$((CYLINDERS * HEADS * SECTORS * 512))
FS_MIB=480 RANDOM_MIB=32

mkdir -p "$WORK_DIR"
if [ ! -f "$DISK" ]; then
  stage=$WORK_DIR/stage
  rm -rf "$stage" && mkdir -p "$stage"
  for dir in /usr/include /usr/lib/python3.11 /usr/lib/gcc; do
    [ -d "$dir" ] && cp -a "$dir" "$stage/$(basename "$dir")" 2>/dev/null || true
  done
  truncate -s "${FS_MIB}M" "$WORK_DIR/fs.img"
  # Fixed UUID and hash seed so the dump is the same on every run here.
  mke2fs -q -F -t ext4 -U 6c0b4f3a-3c1e-4d0e-9a51-2f7d52a3c001 \
    -E hash_seed=6c0b4f3a-3c1e-4d0e-9a51-2f7d52a3c002 -d "$stage" "$WORK_DIR/fs.img"
  rm -rf "$stage"
  cp "$WORK_DIR/fs.img" "$DISK"
  python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(7).randbytes($RANDOM_MIB << 20))" >> "$DISK"
  truncate -s "$DISK_BYTES" "$DISK"
  rm -f "$WORK_DIR/fs.img"
fi

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.1f}')"; }
size_of() { stat -c %s "$1"; }
ratio() { python3 -c "print(f'{$1 / $DISK_BYTES:.3f}')"; }

# Random one-sector reads through the library: reads per second over 20000
# reads at pseudo-random sectors (each one inflates the sector's block).
random_reads() {
  [ -x "$READ_BENCH" ] || { echo "n/a"; return; }
  "$READ_BENCH" "$1" 20000 3 | sed -n 's/.*reads_per_second=\([0-9]*\).*/\1/p'
}

echo "Dump: $DISK_BYTES bytes ($CYLINDERS x $HEADS x $SECTORS): ${FS_MIB} MiB ext4 of system files, ${RANDOM_MIB} MiB random, the rest zeros."
echo
echo "| format | block | size (bytes) | size / raw | pack time (s) | random 1-sector reads/s |"
echo "|---|---|---:|---:|---:|---:|"
for block in 8 128 2047; do
  image=$WORK_DIR/disk-$block.img
  t0=$(now)
  "$DSKTOOL" --quiet pack "$DISK" "$image" --geometry "$CYLINDERS,$HEADS,$SECTORS" --block-size "$block"
  t1=$(now)
  echo "| dsktool pack | $block sectors ($((block * 512 / 1024)) KiB) | $(size_of "$image") | $(ratio "$(size_of "$image")") | $(elapsed "$t0" "$t1") | $(random_reads "$image") |"
done
t0=$(now)
gzip -9 -c "$DISK" > "$WORK_DIR/disk.raw.gz"
t1=$(now)
echo "| gzip -9 | whole file | $(size_of "$WORK_DIR/disk.raw.gz") | $(ratio "$(size_of "$WORK_DIR/disk.raw.gz")") | $(elapsed "$t0" "$t1") | - |"
t0=$(now)
qemu-img convert -c -f raw -O qcow2 "$DISK" "$WORK_DIR/disk.qcow2"
t1=$(now)
echo "| qemu-img convert -c -O qcow2 | 64 KiB clusters | $(size_of "$WORK_DIR/disk.qcow2") | $(ratio "$(size_of "$WORK_DIR/disk.qcow2")") | $(elapsed "$t0" "$t1") | - |"
