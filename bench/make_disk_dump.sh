#!/usr/bin/env bash
# make_disk_dump.sh [SIZE_MIB] [OUTPUT]
#
# Builds a raw disk dump that looks like a real system disk, for packing
# benchmarks.  Default: 500 MiB into ./dump.img.
#
# Layout, in order:
#   - an ext4 file system (70% of the disk) made with mke2fs -d from a copy
#     of real files of this machine (/usr/lib, /usr/share: programs, shared
#     libraries, text, already-compressed data), filled to about 75%; its
#     free space stays zero;
#   - a zero region (15%): unpartitioned or never-written space;
#   - a random region (10%): encrypted or compressed data, incompressible;
#   - zeros to the end.
# The dump is a whole number of cylinders of geometry C x 16 x 63, so that
# C = size / (16 x 63 x 512) is an exact geometry for it; the script prints
# "geometry C 16 63" as its last line.
#
# Needs mke2fs (e2fsprogs), GNU coreutils and find.  The file selection is
# deterministic (sorted paths), the random region is seeded, so the same
# machine gives the same dump.
set -euo pipefail

size_mib=${1:-500}
output=${2:-dump.img}
heads=16
sectors=63
cylinder_bytes=$((heads * sectors * 512))

if ! [[ $size_mib =~ ^[0-9]+$ ]] || ((size_mib < 16)); then
  echo "make_disk_dump.sh: SIZE_MIB must be a whole number of at least 16" >&2
  exit 2
fi
command -v mke2fs >/dev/null || { echo "make_disk_dump.sh: mke2fs not found (e2fsprogs)" >&2; exit 2; }

cylinders=$(((size_mib * 1024 * 1024 + cylinder_bytes - 1) / cylinder_bytes))
total_bytes=$((cylinders * cylinder_bytes))
mib=$((1024 * 1024))
fs_mib=$((size_mib * 70 / 100))
zero_mib=$((size_mib * 15 / 100))
random_mib=$((size_mib * 10 / 100))
files_budget=$((fs_mib * mib * 75 / 100))

staging=$(mktemp -d "${TMPDIR:-/tmp}/dump_files.XXXXXX")
trap 'rm -rf "$staging"' EXIT

# Pick regular files, in sorted order, until the budget is used up (files
# above 16 MiB are skipped so that the content stays varied), and copy them
# with their directories.
find /usr/lib /usr/share -xdev -type f -readable -size -16M -printf '%s %p\0' 2>/dev/null |
  sort -z -k2 |
  awk -v RS='\0' -v ORS='\0' -v budget="$files_budget" '
    { size = $1; sub(/^[0-9]+ /, ""); if (total + size <= budget) { total += size; print } }' |
  tar --null -T - -cf - 2>/dev/null | tar -xf - -C "$staging"
copied=$(du -sb "$staging" | cut -f1)

rm -f "$output"
# The file system image: mke2fs writes into the start of the dump.
mke2fs -q -t ext4 -F -d "$staging" -E root_owner=0:0 "$output" "${fs_mib}M" >/dev/null
# Zero region then random region, then zeros to the end of the last cylinder.
truncate -s $(((fs_mib + zero_mib) * mib)) "$output"
openssl_key=$(printf 'dump-%s' "$size_mib")
if command -v openssl >/dev/null; then
  # A seeded stream cipher over zeros: reproducible random bytes, fast.
  head -c $((random_mib * mib)) /dev/zero |
    openssl enc -aes-128-ctr -nosalt -pass "pass:$openssl_key" -pbkdf2 2>/dev/null >>"$output"
else
  head -c $((random_mib * mib)) /dev/urandom >>"$output"
fi
truncate -s "$total_bytes" "$output"

echo "dump $output: $total_bytes bytes; file system ${fs_mib} MiB holding $((copied / mib)) MiB of files," \
  "zero ${zero_mib} MiB, random ${random_mib} MiB"
echo "geometry $cylinders $heads $sectors"
