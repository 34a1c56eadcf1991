#!/usr/bin/env bash
# Times the image lifecycle subcommands against qemu-img doing the same on
# qcow2 files of the same data, in one run.
#
#   bench/lifecycle_bench.sh [SIZE_MIB] [BUILD_DIR] [WORK_DIR]
#
# The disk: bench/make_disk_dump.sh of SIZE_MIB (default 256).  It is packed
# (blocks of 8 sectors, zlib) and converted to qcow2; an empty overlay is
# made on each (blocks of 16 sectors here, the backing file's clusters
# there), and the same 64 writes of 256 KiB of random bytes, spread over
# the disk, go into both overlays.  Then, one row each: create of an 8 GiB
# disk, compare of the base with the raw dump (equal), map of the
# overlay's chain, commit of the overlay into its base.  Prints a Markdown
# table of wall seconds, with the number of cores.
set -euo pipefail

SIZE_MIB=${1:-256}
BUILD_DIR=$(cd "${2:-build}" && pwd)
WORK_DIR=${3:-$(mktemp -d /tmp/lifecycle-bench.XXXXXX)}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DSKTOOL=$BUILD_DIR/tool/dsktool/dsktool
WRITE=$BUILD_DIR/tests/write_sectors
for p in "$DSKTOOL" "$WRITE"; do
  [ -x "$p" ] || { echo "missing $p (build with tools and tests first)" >&2; exit 1; }
done
for tool in qemu-img qemu-io python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
mkdir -p "$WORK_DIR"
cd "$WORK_DIR"

DUMP=dump.raw
if [ ! -f "$DUMP" ]; then "$ROOT/bench/make_disk_dump.sh" "$SIZE_MIB" "$DUMP" >geometry.txt; fi
read -r _ C H S < <(tail -n 1 geometry.txt)
BYTES=$(stat -c %s "$DUMP")

now() { date +%s.%N; }
seconds() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$2"; }
timed() {  # prints the wall seconds of the command
  local t0 t1
  t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
  seconds "$t0" "$t1"
}

fresh_chains() {
  rm -f base.img top.img base.qcow2 top.qcow2
  "$DSKTOOL" -q pack "$DUMP" base.img --geometry "$C,$H,$S" --writable
  qemu-img convert -f raw -O qcow2 "$DUMP" base.qcow2
  "$DSKTOOL" -q create top.img --parent base.img --block-size 16
  qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 top.qcow2
  python3 -c "import os; open('w.bin', 'wb').write(os.urandom(262144))"
  local step=$(( BYTES / 64 / 262144 * 262144 )) io=()
  for i in $(seq 0 63); do
    "$WRITE" top.img $(( i * step / 512 )) w.bin base.img
    io+=(-c "write -q -s w.bin $(( i * step )) 256k")
  done
  qemu-io -f qcow2 "${io[@]}" top.qcow2
  "$DSKTOOL" -q reseal top.img --parent base.img
}

fresh_chains
rm -f big.img big.qcow2
create_ours=$(timed "$DSKTOOL" -q create big.img --size 8G)
create_peer=$(timed qemu-img create -q -f qcow2 big.qcow2 8G)
compare_ours=$(timed "$DSKTOOL" -q compare base.img "$DUMP")
compare_peer=$(timed qemu-img compare -f qcow2 -F raw base.qcow2 "$DUMP")
map_ours=$(timed "$DSKTOOL" -q map top.img --parent base.img --json)
map_peer=$(timed qemu-img map --output=json top.qcow2)
commit_ours=$(timed "$DSKTOOL" -q commit top.img --parent base.img)
commit_peer=$(timed qemu-img commit -q top.qcow2)
rm -f big.img big.qcow2

echo "Lifecycle subcommands on a $SIZE_MIB MiB disk ($(nproc) cores), wall seconds"
echo
echo "| operation | dsktool | qemu-img (qcow2) |"
echo "|---|---|---|"
echo "| create 8 GiB (ours digests 8 GiB of zeros) | $create_ours | $create_peer |"
echo "| compare the base with the raw dump (equal) | $compare_ours | $compare_peer |"
echo "| map overlay chain (json) | $map_ours | $map_peer |"
echo "| commit 64 x 256 KiB into the base | $commit_ours | $commit_peer |"
