#!/usr/bin/env bash
# The main job end to end: builds the tools, generates a sample disk dump
# (a small FAT file system with some files, plus free space), packs it with
# dskpak and shows the result.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
OUT="${OUT:-$ROOT/out}"
JOBS="${JOBS:-$(nproc)}"  # build jobs: JOBS=N scripts/demo.sh
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target dskpak >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target dsktool >/dev/null 2>&1 || true
mkdir -p "$OUT"

# A 20 MiB disk: 40 cylinders x 16 heads x 64 sectors, with a FAT file
# system holding a few real files when mtools is there.
C=40 H=16 S=64
DUMP="$OUT/sample-disk.raw"
IMAGE="$OUT/sample-disk.img"
rm -f "$DUMP" "$IMAGE"
truncate -s $((C * H * S * 512)) "$DUMP"
if command -v mformat >/dev/null && command -v mcopy >/dev/null; then
  mformat -i "$DUMP" -t $C -h $H -s $S -v SAMPLE :: 
  for f in /usr/share/common-licenses/* /etc/services /etc/protocols; do
    [ -f "$f" ] && mcopy -i "$DUMP" -o "$f" :: 2>/dev/null || true
  done
  echo "sample disk: FAT file system with $(mdir -i "$DUMP" -b :: | wc -l) files"
else
  head -c 4000000 /dev/urandom | dd of="$DUMP" conv=notrunc status=none
  echo "sample disk: random data and zeros (mtools not installed)"
fi

"$BUILD/tool/dskpak" "$DUMP" "$IMAGE" 0 $C $H $S
echo
ls -l "$DUMP" "$IMAGE"
echo "md5 of the disk: $(md5sum < "$DUMP" | cut -d' ' -f1)"
echo "image header:"
od -A d -t x1 -N 76 "$IMAGE"
if [ -x "$BUILD/tool/dsktool/dsktool" ]; then
  "$BUILD/tool/dsktool/dsktool" info "$IMAGE"
  "$BUILD/tool/dsktool/dsktool" verify "$IMAGE"
fi
