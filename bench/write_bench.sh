#!/usr/bin/env bash
# write_bench.sh [DISK_MIB]: a guest's writes on a served disk over time,
# `dsktool serve --writable` against `qemu-nbd --cache=writeback` on a
# qcow2 of the same data, alternating in one run.
#
# Each peer serves a fresh copy of a filled disk (DISK_MIB, default 2048;
# half of every 4 KiB random bytes, half zeros): the image `dsktool pack`
# makes of it and `qemu-img convert`'s qcow2 (not compressed, see below).  The server is pinned to
# SERVER_CORES cores starting at FIRST_CORE, the client to the next core.
# Workloads, each sampled every SAMPLE_SECONDS (the server's resident
# memory, the image file's size, its processor time) and, for fio, per
# second:
#   randwrite  fio random 4 KiB writes, 4 jobs x depth 1, a flush every 64
#              writes (fio's nbd engine: one connection per job);
#   rewrite    `nbdcopy --flush` of a new raw of the disk's size, PASSES
#              times; the file's size after each pass, and the image at rest
#              (the server stopped) over `dsktool pack`'s image of that raw;
#   mixed      fio 70/30 random reads and writes, 4 KiB, depth 16, no flush;
#   restart    write_restart.py: RESTART_BLOCKS unflushed 4 KiB writes,
#              SIGKILL, and the first answered read of the restarted server.
# Prints a table per round and server core count with the ratio to
# qemu-nbd, then a text plot of every run.
#
# Settings (environment), with the quick mode's values in brackets
# (QUICK=1, a smoke run of about a minute):
#   ROUNDS 2 [1]  SERVER_CORES "3 2 8" [3]  FIRST_CORE 4  RUN_SECONDS 60 [3]
#   PASSES 4 [1]  RESTART_BLOCKS 20000 [2000]  SAMPLE_SECONDS 0.5
#   DISK_MIB 2048 [128]  and BENCH_DIR, BUILD_DIR, JOBS of common.sh.
# Needs fio (with its nbd engine), nbdcopy, qemu-img, qemu-nbd, taskset.
set -euo pipefail

quick=${QUICK:-0}
if ((quick)); then
  set -- "${1:-${DISK_MIB:-128}}"
  rounds=${ROUNDS:-1} server_cores=${SERVER_CORES:-3} run_seconds=${RUN_SECONDS:-3}
  passes=${PASSES:-1} restart_blocks=${RESTART_BLOCKS:-2000}
else
  set -- "${1:-${DISK_MIB:-2048}}"
  rounds=${ROUNDS:-2} server_cores=${SERVER_CORES:-"3 2 8"} run_seconds=${RUN_SECONDS:-60}
  passes=${PASSES:-4} restart_blocks=${RESTART_BLOCKS:-20000}
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
first_core=${FIRST_CORE:-4}
sample_seconds=${SAMPLE_SECONDS:-0.5}

for tool in fio nbdcopy qemu-img qemu-nbd taskset python3; do
  have "$tool" || { say "write_bench.sh: $tool not found"; exit 2; }
done
bench_build

work=$bench_dir/write
mkdir -p "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$work"/*.sock "$work"/run-*
}
trap cleanup EXIT

# --- the data: a filled disk and a new raw of the same size ---------------
# The size in whole cylinders of 16 x 63 sectors, so that every peer has it.
cylinders=$(((size_mib * 2048 + 1007) / 1008))
disk_bytes=$((cylinders * 16 * 63 * 512))
make_raw() {  # file, seed
  [[ -f $1 && $(stat -c %s "$1") == "$disk_bytes" ]] && return 0
  say "making $1 ($disk_bytes bytes, half compressible)"
  fio --name=make --filename="$1" --rw=write --bs=1M --size="$disk_bytes" --ioengine=psync \
    --buffer_compress_percentage=50 --buffer_compress_chunk=4k --refill_buffers --randseed="$2" \
    --output=/dev/null
}
base_raw=$work/base_$size_mib.raw new_raw=$work/new_$size_mib.raw
make_raw "$base_raw" 1
make_raw "$new_raw" 2
base_img=$work/base_$size_mib.img base_qcow=$work/base_$size_mib.qcow2 new_img=$work/new_$size_mib.img
[[ -f $base_img ]] || "$dsktool" -q pack "$base_raw" "$base_img" --geometry "$cylinders,16,63" --writable
[[ -f $new_img ]] || "$dsktool" -q pack "$new_raw" "$new_img" --geometry "$cylinders,16,63"
# qemu-nbd's qcow2 is not compressed: qemu writes into compressed clusters
# only by allocating new ones, with a sync between each allocation's
# metadata updates (some hundred writes a second), and never compresses a
# write; a plain qcow2 is its fast path.
[[ -f $base_qcow ]] || qemu-img convert -q -m 8 -W -f raw -O qcow2 "$base_raw" "$base_qcow"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# --- one server ------------------------------------------------------------
# start_server PEER CORES: a fresh copy of the filled disk served on
# $work/PEER.sock, pinned to CORES; sets server_pid, image and sock.
server_command() {  # peer cores image sock
  case $1 in
    dsk) echo taskset -c "$2" "$dsktool" -q serve "$3" --writable --unix "$4" ;;
    qemu) echo taskset -c "$2" qemu-nbd -t -e 16 -f qcow2 --cache=writeback -k "$4" "$3" ;;
  esac
}
fresh_image() {  # peer -> path of a new copy of the filled disk
  local image
  if [[ $1 == dsk ]]; then image=$work/run-disk.img; cp "$base_img" "$image"
  else image=$work/run-disk.qcow2; cp "$base_qcow" "$image"; fi
  echo "$image"
}
start_server() {
  local peer=$1 cores=$2
  image=$(fresh_image "$peer")
  sock=$work/$peer.sock
  rm -f "$sock"
  # shellcheck disable=SC2046
  $(server_command "$peer" "$cores" "$image" "$sock") 2>>"$work/$peer.log" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 400); do [[ -S $sock ]] && return 0; sleep 0.025; done
  say "write_bench.sh: no $peer server on $sock"
  exit 1
}
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  pids=()
}
uri() { echo "nbd+unix:///?socket=$sock"; }
# Processor ticks (user + system) of a process.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# The sampler: "seconds rss_kib file_bytes cpu_ticks" lines until stopped.
start_sampler() {  # out
  local start
  start=$(now)
  (
    while kill -0 "$server_pid" 2>/dev/null; do
      printf '%s %s %s %s\n' "$(calc %.2f "$(now) - $start")" \
        "$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null || echo 0)" \
        "$(stat -c %s "$image" 2>/dev/null || echo 0)" "$(cpu_ticks "$server_pid")"
      sleep "$sample_seconds"
    done
  ) >"$1" &
  sampler_pid=$!
}
stop_sampler() { kill "$sampler_pid" 2>/dev/null || true; wait "$sampler_pid" 2>/dev/null || true; }
max_column() { awk -v c="$2" 'BEGIN { m = 0 } $c > m { m = $c } END { print m }' "$1"; }

fio_common=(--ioengine=nbd --bs=4k --time_based --runtime="$run_seconds" --norandommap --randrepeat=0
  --size="$disk_bytes" --buffer_compress_percentage=50 --buffer_compress_chunk=4k --refill_buffers
  --group_reporting --lat_percentiles=1 --percentile_list=50:99:99.9 --log_avg_msec=1000
  --output-format=json)

# run_fio PEER CORES CLIENT TAG ARGS...: one fio workload on a fresh
# server; sets the fio figures (riops, wiops, wp50, ...), cpu_us_per_write,
# rss_mib, file_mib.
run_fio() {
  local peer=$1 cores=$2 client=$3 tag=$4 before after
  shift 4
  start_server "$peer" "$cores"
  start_sampler "$work/$tag.samples"
  before=$(cpu_ticks "$server_pid")
  taskset -c "$client" fio --name="$tag" "${fio_common[@]}" --uri="$(uri)" \
    --write_iops_log="$work/$tag" "$@" >"$work/$tag.json"
  after=$(cpu_ticks "$server_pid")
  rss_mib=$(($(peak_rss_kib "$server_pid") / 1024))
  stop_sampler
  stop_server
  file_mib=$(($(stat -c %s "$image") >> 20))
  eval "$(python3 "$here/write_bench_report.py" fio "$work/$tag.json")"
  cpu_us_per_write=$(calc %.0f "($after - $before) * 1000000 / $(getconf CLK_TCK) / ($writes > 0 ? $writes : 1)")
}

# run_rewrite PEER CORES CLIENT TAG: PASSES nbdcopy --flush passes; sets
# pass_s (slowest pass), pass_list, rss_mib, file_mib (largest seen),
# rest_mib (the file once the server stopped).
run_rewrite() {
  local peer=$1 cores=$2 client=$3 tag=$4 start end
  start_server "$peer" "$cores"
  start_sampler "$work/$tag.samples"
  pass_list=() pass_s=0
  for _ in $(seq "$passes"); do
    start=$(now)
    taskset -c "$client" nbdcopy --flush "$new_raw" "$(uri)"
    end=$(now)
    pass_list+=("$(calc %.2f "$end - $start")")
  done
  pass_s=$(printf '%s\n' "${pass_list[@]}" | sort -g | tail -n1)
  rss_mib=$(($(peak_rss_kib "$server_pid") / 1024))
  stop_sampler
  stop_server
  file_mib=$(($(max_column "$work/$tag.samples" 3) >> 20))
  rest_mib=$(calc %.1f "$(stat -c %s "$image") / 1048576")
}

# run_restart PEER CORES CLIENT: sets first_read_s and intact.
run_restart() {
  local peer=$1 cores=$2 client=$3 line
  image=$(fresh_image "$peer")
  sock=$work/$peer.sock
  # shellcheck disable=SC2046
  line=$(taskset -c "$client" python3 "$here/write_restart.py" "$sock" "$disk_bytes" "$restart_blocks" -- \
    $(server_command "$peer" "$cores" "$image" "$sock"))
  first_read_s=$(sed -n 's/.*first_read_s=\([^ ]*\).*/\1/p' <<<"$line")
  intact=$(sed -n 's/.*intact=\([^ ]*\).*/\1/p' <<<"$line")
}

row() {  # label target dsk qemu [ratio]
  printf '%-44s %22s %22s %8s  %s\n' "$1" "$3" "$4" "${5:-}" "$2"
}

plots=()
for round in $(seq "$rounds"); do
  for n in $server_cores; do
    cores="$first_core-$((first_core + n - 1))"
    client=$((first_core + n))
    declare -A R=()
    for peer in dsk qemu; do
      run_fio "$peer" "$cores" "$client" "run-rw-$peer" --rw=randwrite --numjobs=4 --iodepth=1 --fsync=64
      R[rw_iops_$peer]=$wiops R[rw_lat_$peer]="$wp50/$wp99/$wp999/$wmax" R[rw_p99_$peer]=$wp99
      R[rw_cpu_$peer]=$cpu_us_per_write R[rw_rss_$peer]=$rss_mib R[rw_file_$peer]=$file_mib
      R[rw_flush_$peer]=$fp99
      plots+=("$(python3 "$here/write_bench_report.py" plot "round $round, $n cores, randwrite, $peer" \
        "$work/run-rw-$peer" "$work/run-rw-$peer.samples")")

      run_rewrite "$peer" "$cores" "$client" "run-seq-$peer"
      R[seq_s_$peer]=$pass_s R[seq_list_$peer]="${pass_list[*]}" R[seq_rss_$peer]=$rss_mib
      R[seq_file_$peer]=$file_mib R[seq_rest_$peer]=$rest_mib
      plots+=("$(python3 "$here/write_bench_report.py" plot "round $round, $n cores, rewrite, $peer" \
        "$work/none" "$work/run-seq-$peer.samples")")

      run_fio "$peer" "$cores" "$client" "run-mix-$peer" --rw=randrw --rwmixread=70 --numjobs=1 --iodepth=16
      R[mix_iops_$peer]=$((riops + wiops)) R[mix_rw_$peer]="$riops+$wiops" R[mix_max_$peer]=$(calc %.1f "($rmax > $wmax ? $rmax : $wmax) / 1000")
      R[mix_over_$peer]=$over50 R[mix_rss_$peer]=$rss_mib R[mix_file_$peer]=$file_mib
      plots+=("$(python3 "$here/write_bench_report.py" plot "round $round, $n cores, mixed, $peer" \
        "$work/run-mix-$peer" "$work/run-mix-$peer.samples")")

      run_restart "$peer" "$cores" "$client"
      R[rs_s_$peer]=$first_read_s R[rs_ok_$peer]=$intact
    done
    rest_ratio=$(calc %.3f "${R[seq_rest_dsk]} * 1048576 / $(stat -c %s "$new_img")")

    printf '\nround %d of %d: %d MiB disk, server on cores %s, client on core %s; %s processors, load %s\n' \
      "$round" "$rounds" "$size_mib" "$cores" "$client" "$(nproc)" "$(cut -d' ' -f1 /proc/loadavg)"
    printf '%-44s %22s %22s %8s  %s\n' "workload" "dsktool" "qemu-nbd" "ratio" "target (3 cores)"
    row "randwrite 4x1, flush/64: write IOPS" ">= 0.8" "${R[rw_iops_dsk]}" "${R[rw_iops_qemu]}" \
      "$(ratio "${R[rw_iops_dsk]}" "${R[rw_iops_qemu]}")"
    row "  write latency p50/p99/p99.9/max, us" "p99 <= 2x" "${R[rw_lat_dsk]}" "${R[rw_lat_qemu]}" \
      "$(ratio "${R[rw_p99_dsk]}" "${R[rw_p99_qemu]}")"
    row "  flush latency p99, us" "" "${R[rw_flush_dsk]}" "${R[rw_flush_qemu]}" \
      "$(ratio "${R[rw_flush_dsk]}" "${R[rw_flush_qemu]}")"
    row "  server CPU per write, us" "" "${R[rw_cpu_dsk]}" "${R[rw_cpu_qemu]}" \
      "$(ratio "${R[rw_cpu_dsk]}" "${R[rw_cpu_qemu]}")"
    row "  peak RSS / file after, MiB" "RSS <= 64" "${R[rw_rss_dsk]} / ${R[rw_file_dsk]}" \
      "${R[rw_rss_qemu]} / ${R[rw_file_qemu]}"
    row "nbdcopy --flush rewrite, slowest pass, s" "<= 1.5x" "${R[seq_s_dsk]}" "${R[seq_s_qemu]}" \
      "$(ratio "${R[seq_s_dsk]}" "${R[seq_s_qemu]}")"
    row "  every pass, s" "" "${R[seq_list_dsk]}" "${R[seq_list_qemu]}"
    row "  peak RSS / largest file, MiB" "RSS <= 64; bounded" "${R[seq_rss_dsk]} / ${R[seq_file_dsk]}" \
      "${R[seq_rss_qemu]} / ${R[seq_file_qemu]}"
    row "  at rest, MiB (dsktool: over pack's image)" "<= 1.05" "${R[seq_rest_dsk]} ($rest_ratio)" \
      "${R[seq_rest_qemu]}"
    row "mixed 70/30 depth 16: IOPS read+write" ">= 0.8" "${R[mix_rw_dsk]}" "${R[mix_rw_qemu]}" \
      "$(ratio "${R[mix_iops_dsk]}" "${R[mix_iops_qemu]}")"
    row "  slowest request, ms; % over 50 ms" "none > 50 ms" "${R[mix_max_dsk]}; ${R[mix_over_dsk]}" \
      "${R[mix_max_qemu]}; ${R[mix_over_qemu]}"
    row "  peak RSS / file after, MiB" "RSS <= 64" "${R[mix_rss_dsk]} / ${R[mix_file_dsk]}" \
      "${R[mix_rss_qemu]} / ${R[mix_file_qemu]}"
    row "restart: first read after SIGKILL, s" "<= 0.05 s" "${R[rs_s_dsk]}" "${R[rs_s_qemu]}" \
      "$(ratio "${R[rs_s_dsk]}" "${R[rs_s_qemu]}")"
    row "  $restart_blocks unflushed blocks read back intact" "all" "${R[rs_ok_dsk]}" "${R[rs_ok_qemu]}"
  done
done
printf '\nfio runs: %s s each; rewrite: %s passes of a %d-byte raw; samples every %s s\n' \
  "$run_seconds" "$passes" "$disk_bytes" "$sample_seconds"
printf '\nover time (each bar a stretch of the run; the range beside it):\n'
printf '%s\n' "${plots[@]}"
