#!/usr/bin/env bash
# pack_bench.sh [SIZE_MIB]
#
# Packs one realistic disk dump (made by make_disk_dump.sh, default 500 MiB)
# with dskpak, dsktool and general-purpose peers, and prints one table:
# wall seconds (best of REPEAT runs), MB/s of input (MB = 10^6 bytes),
# output size, each run's time divided by dskpak's, and peak memory.  Then
# it times sequential reading of the finished image through the library
# against qemu-img converting its qcow2 back to raw, and measures dskpak's
# peak memory on a larger input.
#
# Environment:
#   BENCH_DIR    work directory for dumps and outputs (default /tmp/dskbench)
#   BUILD_DIR    Release build to use or create (default <source>/build-bench)
#   JOBS         parallel build jobs (default 8)
#   REPEAT       runs per measurement, the fastest counts (default 3)
#   MEM_MIB      input size for the peak-memory run, 0 to skip (default 2048)
#   BLOCK_SIZES  extra block sizes in sectors to pack with dsktool, e.g.
#                "128 2047" (default none)
#   DEFLATE      compressor choices to pack with dsktool --deflate (default
#                "libdeflate libdeflate:6 libdeflate:12"); each row is
#                compared with md5sum's time and the zlib level 9 image
#   KEEP         1 keeps the outputs in BENCH_DIR (default: removed)
#   TIME_LIMIT   seconds one run may take before it is killed and reported
#                as failed (default 600)
#
# Needs: cmake, a C++ compiler, mke2fs, pigz, gzip, qemu-img, md5sum and
# /usr/bin/time (package "time").  Missing peers are reported and skipped.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
time_limit=${TIME_LIMIT:-600}
mem_mib=${MEM_MIB:-2048}
block_sizes=${BLOCK_SIZES:-}
deflate_choices=${DEFLATE-libdeflate libdeflate:6 libdeflate:12}
heads=16
sectors=63
cylinder_bytes=$((heads * sectors * 512))

# ---------------------------------------------------------------- build ----
bench_build
read_throughput=$build_dir/bench/read_throughput
md5_file=$build_dir/bench/md5_file
[[ -x $dsktool ]] || dsktool=$(find "$build_dir/tool" -name dsktool -type f -perm -u+x 2>/dev/null | head -n1)
for program in "$dskpak" "$read_throughput" "$md5_file"; do
  [[ -x $program ]] || { say "missing $program after the build"; exit 1; }
done

timer=/usr/bin/time
if [[ ! -x $timer ]]; then
  say "note: /usr/bin/time not found (install the 'time' package); peak memory is not shown"
  timer=
fi

# ----------------------------------------------------------------- dump ----
bench_dump
input_bytes=$(stat -c %s "$dump")
cat "$dump" >/dev/null  # into the page cache, so every run starts alike

# ------------------------------------------------------------ measuring ----
# measure NAME OUTPUT COMMAND: runs COMMAND (a shell command line) REPEAT
# times and appends "NAME|seconds|output bytes|peak KiB" of the fastest run
# to the results.  OUTPUT is the file the command writes, or "-"; it is
# removed before each run.
results=()
failures=()
measure() {
  local name=$1 output=$2 command=$3
  local best="" best_rss="-" run start end seconds rss
  for ((run = 0; run < repeat; run++)); do
    # Every run writes a new file, as the first one does: replacing the
    # previous run's output would add the file system's cost of dropping it
    # (and, on ext4, of writing the new file back at the rename).
    [[ $output != - ]] && rm -f "$output"
    start=$(date +%s.%N)
    if [[ -n $timer ]]; then
      if ! "$timer" -f '%M' -o "$out/rss" timeout "$time_limit" bash -c "$command" >/dev/null 2>"$out/stderr"; then
        say "$name failed (or ran over ${time_limit} s):"; cat "$out/stderr" >&2; failures+=("$name"); return 1
      fi
      rss=$(tail -n1 "$out/rss")
    else
      if ! timeout "$time_limit" bash -c "$command" >/dev/null 2>"$out/stderr"; then
        say "$name failed (or ran over ${time_limit} s):"; cat "$out/stderr" >&2; failures+=("$name"); return 1
      fi
      rss="-"
    fi
    end=$(date +%s.%N)
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [[ -z $best ]] || awk -v s="$seconds" -v b="$best" 'BEGIN { exit !(s < b) }'; then
      best=$seconds best_rss=$rss
    fi
  done
  local size="-"
  [[ $output != - ]] && size=$(stat -c %s "$output")
  results+=("$name|$best|$size|$best_rss")
  say "  $name: $best s"
}

q() { printf '%q' "$1"; }
geometry_args="0 $cylinders $heads $sectors"

say "packing $dump ($input_bytes bytes, geometry $cylinders x $heads x $sectors), best of $repeat"
measure "dskpak" "$out/dskpak.img" "$(q "$dskpak") $(q "$dump") $(q "$out/dskpak.img") $geometry_args"
measure "md5sum" - "md5sum $(q "$dump")"
measure "md5 of the library (md5_file)" - "$(q "$md5_file") $(q "$dump")"
identical=()
if [[ -n $dsktool && -x $dsktool ]]; then
  for threads in 1 2; do
    name="dsktool pack --threads $threads"
    if measure "$name" "$out/dsktool_t$threads.img" \
      "$(q "$dsktool") pack $(q "$dump") $(q "$out/dsktool_t$threads.img") --geometry $cylinders,$heads,$sectors --threads $threads"; then
      if cmp -s "$out/dskpak.img" "$out/dsktool_t$threads.img"; then
        identical+=("$name: byte-identical to dskpak's image")
      else
        identical+=("$name: DIFFERS from dskpak's image")
      fi
    fi
  done
  for choice in $deflate_choices; do
    file=$out/dsktool_${choice//:/_}.img
    measure "dsktool pack --deflate $choice" "$file" \
      "$(q "$dsktool") pack $(q "$dump") $(q "$file") --geometry $cylinders,$heads,$sectors --deflate $choice" || true
  done
  for block_size in $block_sizes; do
    measure "dsktool pack --block-size $block_size" "$out/dsktool_b$block_size.img" \
      "$(q "$dsktool") pack $(q "$dump") $(q "$out/dsktool_b$block_size.img") --geometry $cylinders,$heads,$sectors --block-size $block_size" || true
  done
else
  say "  dsktool not built: its rows are skipped"
fi
if have pigz; then
  measure "pigz -9 (all cores)" "$out/pigz.gz" "pigz -9 -c $(q "$dump") > $(q "$out/pigz.gz")" || true
  measure "pigz -9 -p 2" "$out/pigz2.gz" "pigz -9 -p 2 -c $(q "$dump") > $(q "$out/pigz2.gz")" || true
else
  say "  pigz not found: skipped"
fi
if have gzip; then
  measure "gzip -9" "$out/gzip.gz" "gzip -9 -c $(q "$dump") > $(q "$out/gzip.gz")" || true
fi
if have qemu-img; then
  measure "qemu-img convert -c -O qcow2" "$out/qemu.qcow2" \
    "qemu-img convert -c -O qcow2 $(q "$dump") $(q "$out/qemu.qcow2")" || true
  measure "qemu-img convert -c -m 16 -W -O qcow2" "$out/qemu_w.qcow2" \
    "qemu-img convert -c -m 16 -W -O qcow2 $(q "$dump") $(q "$out/qemu_w.qcow2")" || true
else
  say "  qemu-img not found: skipped"
fi

# ---------------------------------------------------------------- table ----
dskpak_seconds=$(printf '%s\n' "${results[0]}" | cut -d'|' -f2)
md5sum_seconds=$(printf '%s\n' "${results[1]}" | cut -d'|' -f2)
echo
echo "Pack of a ${size_mib} MiB disk dump ($input_bytes bytes); $(nproc) cores: $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n1)"
printf '%-40s %9s %9s %13s %8s %10s %10s\n' "program" "seconds" "MB/s" "output bytes" "output%" "/dskpak" "peak MiB"
for row in "${results[@]}"; do
  IFS='|' read -r name seconds size rss <<<"$row"
  awk -v n="$name" -v s="$seconds" -v z="$size" -v r="$rss" -v in_bytes="$input_bytes" -v d="$dskpak_seconds" 'BEGIN {
    pct = (z == "-") ? "-" : sprintf("%.1f", 100 * z / in_bytes)
    mem = (r == "-") ? "-" : sprintf("%.1f", r / 1024)
    printf "%-40s %9.3f %9.1f %13s %8s %10.2f %10s\n", n, s, in_bytes / s / 1e6, z, pct, s / d, mem
  }'
done
for line in "${identical[@]}"; do echo "$line"; done
for name in "${failures[@]}"; do echo "$name: FAILED (its messages are above)"; done
awk -v d="$dskpak_seconds" -v m="$md5sum_seconds" 'BEGIN { printf "dskpak time / md5sum time: %.2f\n", d / m }'
dskpak_size=$(printf '%s\n' "${results[0]}" | cut -d'|' -f3)
for row in "${results[@]}"; do
  IFS='|' read -r name seconds size _ <<<"$row"
  case $name in
    "dsktool pack --deflate "*)
      awk -v n="$name" -v s="$seconds" -v m="$md5sum_seconds" -v z="$size" -v d="$dskpak_size" 'BEGIN {
        printf "%s: time / md5sum time %.2f, output / zlib level 9 output %.4f\n", n, s / m, z / d }' ;;
    "pigz -9 (all cores)") awk -v d="$dskpak_seconds" -v p="$seconds" 'BEGIN { printf "pigz -9 time / dskpak time: %.2f\n", p / d }' ;;
  esac
done

# ------------------------------------------------------------- reading ----
echo
echo "Sequential read of the finished image"
expected_md5=$(md5sum "$dump" | cut -d' ' -f1)
best_line=""
best_rate=0
for ((run = 0; run < repeat; run++)); do
  line=$("$read_throughput" "$out/dskpak.img")
  rate=$(sed -n 's/.*MB\/s=\([0-9.]*\).*/\1/p' <<<"$line")
  if awk -v a="$rate" -v b="$best_rate" 'BEGIN { exit !(a > b) }'; then best_rate=$rate best_line=$line; fi
done
read_md5=$(sed -n 's/.*md5=\([0-9a-f]*\).*/\1/p' <<<"$best_line")
check="matches the dump"
[[ $read_md5 == "$expected_md5" ]] || check="DOES NOT match the dump ($expected_md5)"
printf '%-40s %9.1f MB/s   (data read %s)\n' "diskimage_read, runs of 256 sectors" "$best_rate" "$check"
if [[ -f $out/qemu.qcow2 ]]; then
  results=()
  measure "qemu-img convert -O raw (qcow2)" "$out/raw.img" \
    "qemu-img convert -O raw $(q "$out/qemu.qcow2") $(q "$out/raw.img")"
  IFS='|' read -r _ seconds _ _ <<<"${results[0]}"
  awk -v s="$seconds" -v b="$input_bytes" 'BEGIN { printf "%-40s %9.1f MB/s   (writes a raw file)\n", "qemu-img convert -O raw of the qcow2", b / s / 1e6 }'
  rm -f "$out/raw.img"
fi

# --------------------------------------------------------------- memory ----
if ((mem_mib > 0)) && [[ -n $timer ]]; then
  echo
  # At least MEM_MIB, rounded up to whole cylinders.
  mem_cylinders=$(((mem_mib * 1024 * 1024 + cylinder_bytes - 1) / cylinder_bytes))
  mem_bytes=$((mem_cylinders * cylinder_bytes))
  mem_dump=$bench_dir/mem_${mem_mib}.img
  if [[ ! -f $mem_dump || $(stat -c %s "$mem_dump") != "$mem_bytes" ]]; then
    say "making a $mem_bytes-byte input from copies of the dump"
    copies=$(((mem_bytes + input_bytes - 1) / input_bytes))
    for ((i = 0; i < copies; i++)); do cat "$dump"; done >"$mem_dump"
    truncate -s "$mem_bytes" "$mem_dump"
  fi
  if ! "$timer" -v timeout "$time_limit" "$dskpak" "$mem_dump" "$out/mem.img" 0 "$mem_cylinders" "$heads" "$sectors" \
    >"$out/mem_stdout" 2>"$out/time_v"; then
    say "dskpak failed on the $mem_bytes-byte input:"
    tr '\r' '\n' <"$out/mem_stdout" | tail -n2 >&2
  fi
  peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$out/time_v")
  elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): *//p' "$out/time_v")
  awk -v k="$peak_kib" -v b="$mem_bytes" -v e="$elapsed" 'BEGIN {
    printf "dskpak on a %.0f-byte input: peak memory %.1f MiB (/usr/bin/time -v), wall %s\n", b, k / 1024, e }'
  if [[ -f $out/mem.img ]]; then
    mem_read=$("$read_throughput" "$out/mem.img" | sed -n 's/.*md5=\([0-9a-f]*\).*/\1/p')
    if [[ $mem_read == "$(md5sum "$mem_dump" | cut -d' ' -f1)" ]]; then
      echo "its image reads back as the input"
    else
      echo "its image DOES NOT read back as the input"
    fi
  fi
  rm -f "$out/mem.img"
fi

if [[ ${KEEP:-0} != 1 ]]; then
  rm -f "$out"/*.img "$out"/*.gz "$out"/*.qcow2
fi
