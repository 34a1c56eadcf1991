#!/usr/bin/env bash
# remote_bench.sh [SIZE_MIB]
#
# Reading a disk image from a web server, every peer measured in one run
# against the same nginx on loopback (tests/e2e/remote_servers.py starts it,
# with its access log), on the pack benchmark's dump (make_disk_dump.sh,
# default 500 MiB).  nginx serves three files: the image dskpak makes of the
# dump, the raw dump itself, and a `qemu-img convert -c` qcow2 of it.
# Rows, each the best of REPEAT runs (default 3), with the ratio the issue's
# target is about:
#   - extract: `dsktool extract URL out.raw` against `qemu-img convert -O
#     raw` of the qcow2 through qemu's curl driver (its best of 1, 4 and 8
#     parallel requests); both outputs are compared with the dump (target:
#     dsktool at least 2x as fast);
#   - serve: nbdcopy through `dsktool serve URL` against nbdcopy through
#     `nbdkit curl` serving the raw dump, with the bytes each moved from
#     nginx (target: at least 0.8x the rate);
#   - requests: the GETs nginx logged for one sequential extract, against
#     the image's bytes divided by the read-ahead size (target: at most 2x);
#   - verify: `dsktool verify URL` prints what `dsktool verify` of the
#     local image prints (the image's name aside);
#   - extract --verify: `dsktool extract --verify` of the local image
#     against `md5sum` of the raw dump (MD5 is one serial stream, so that
#     is the bound; target: at most 1.1x), and `extract --verify URL`
#     against `extract URL` for what the check adds over http.
#
# Settings (environment): BENCH_DIR, BUILD_DIR, JOBS, REPEAT as in
# common.sh.  Needs nginx, openssl, qemu-img with qemu-block-extra's curl
# driver, nbdkit with its curl plugin, nbdcopy and mke2fs.
set -euo pipefail
source "$(dirname "$0")/common.sh"

for tool in qemu-img nbdkit nbdcopy python3; do
  have "$tool" || { say "remote_bench.sh: $tool not found"; exit 2; }
done
nbdkit curl --version >/dev/null 2>&1 || { say "remote_bench.sh: nbdkit's curl plugin is missing"; exit 2; }

bench_build
bench_dump
root=$out/remote
mkdir -p "$root"
image=$root/disk.img
raw=$root/disk.raw
qcow=$root/disk.qcow2
[[ -f $image ]] || "$dskpak" "$dump" "$image" 0 "$cylinders" "$heads" "$sectors" >/dev/null
[[ -f $raw ]] || cp "$dump" "$raw"
[[ -f $qcow ]] || qemu-img convert -q -c -f raw -O qcow2 "$dump" "$qcow"
cat "$image" "$raw" "$qcow" >/dev/null  # into the page cache: nginx serves from memory

work=$(mktemp -d "${TMPDIR:-/tmp}/remote-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n ${servers_in:-} ]] && exec {servers_in}>&- 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The servers, driven through their stdin: closing it stops them.
mkfifo "$work/servers.in"
python3 "$source_dir/tests/e2e/remote_servers.py" "$root" <"$work/servers.in" >"$work/servers.out" 2>&1 &
pids+=($!)
exec {servers_in}>"$work/servers.in"
for _ in $(seq 600); do [[ -s $work/servers.out ]] && break; sleep 0.1; done
info=$(head -n1 "$work/servers.out")
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$info" "$1"; }
http=$(field http)
access_log=$(field access_log)

now() { date +%s.%N; }
best_seconds() {  # command...: the shortest of REPEAT runs, in seconds
  local best="" start end t
  for _ in $(seq "$repeat"); do
    start=$(now)
    "$@"
    end=$(now)
    t=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
mib_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
log_lines() { wc -l <"$access_log"; }
# Bytes and GET requests nginx logged from line $1 on, for path $2 (the
# log format of remote_servers.py: method, path, status, range, bytes, ...).
log_since() {
  awk -v from="$1" -v path="$2" 'NR > from && $2 == path { n++; b += $5 } END { printf "%d %d\n", n, b }' \
    "$access_log"
}
wait_socket() {
  for _ in $(seq 600); do [[ -S $1 ]] && return 0; sleep 0.05; done
  say "remote_bench.sh: no server on $1"
  exit 1
}

image_bytes=$(stat -c %s "$image")
say "dump $dump: $disk_bytes bytes; image $image_bytes bytes; qcow2 $(stat -c %s "$qcow") bytes"

# --- extract against qemu-img convert ---------------------------------------
extract_dsk() { "$dsktool" -q extract "$http/disk.img" "$work/dsk.raw"; }
# qemu-img converts with 1, 4 and 8 (its default) parallel requests; its
# curl driver stalls now and then with more than one (no request left in
# flight, no progress), so every attempt is bounded and the best attempt
# that finished counts.  Stalled attempts are reported.
qemu_stalls=0
extract_qemu() {  # coroutines
  timeout 60 qemu-img convert -m "$1" -f qcow2 -O raw \
    "json:{\"file.driver\":\"http\",\"file.url\":\"$http/disk.qcow2\"}" "$work/qemu.raw"
}
t_dsk=$(best_seconds extract_dsk)
cmp -s "$work/dsk.raw" "$dump" && dsk_same=yes || dsk_same=NO
rm -f "$work/dsk.raw"
t_qemu="" qemu_m="" qemu_same=NO
for m in 1 4 8; do
  for _ in $(seq "$repeat"); do
    start=$(now)
    if extract_qemu "$m"; then
      end=$(now)
      t=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
      if [[ -z $t_qemu ]] || awk -v a="$t" -v b="$t_qemu" 'BEGIN { exit !(a < b) }'; then t_qemu=$t qemu_m=$m; fi
      cmp -s "$work/qemu.raw" "$dump" && qemu_same=yes || qemu_same=NO
    else
      qemu_stalls=$((qemu_stalls + 1))
    fi
  done
done
say "qemu-img convert: best with -m $qemu_m; $qemu_stalls of $((3 * repeat)) attempts stalled (killed after 60 s)"


# --- nbdcopy through dsktool serve URL against nbdkit curl -----------------
"$dsktool" -q serve "$http/disk.img" --unix "$work/dsk.sock" 2>>"$work/serve.log" &
pids+=($!)
nbdkit -f -r -U "$work/kit.sock" curl "url=$http/disk.raw" 2>>"$work/nbdkit.log" &
pids+=($!)
wait_socket "$work/dsk.sock"
wait_socket "$work/kit.sock"
copy_serve() { nbdcopy "nbd+unix:///?socket=$work/dsk.sock" null:; }
copy_kit() { nbdcopy "nbd+unix:///?socket=$work/kit.sock" null:; }
# One fresh dsktool serve per timed copy would time the open; the server
# keeps its caches between copies, so each timed copy follows a restart.
serve_once() {
  kill "${pids[-2]}" 2>/dev/null || true
  wait "${pids[-2]}" 2>/dev/null || true
  rm -f "$work/dsk.sock"
  "$dsktool" -q serve "$http/disk.img" --unix "$work/dsk.sock" 2>>"$work/serve.log" &
  pids[-2]=$!
  wait_socket "$work/dsk.sock"
}
t_serve=""
for _ in $(seq "$repeat"); do
  serve_once
  from=$(log_lines)
  t=$(REPEAT=1 repeat=1 best_seconds copy_serve)
  read -r _ serve_bytes < <(log_since "$from" /disk.img)
  if [[ -z $t_serve ]] || awk -v a="$t" -v b="$t_serve" 'BEGIN { exit !(a < b) }'; then t_serve=$t; fi
done
from=$(log_lines)
copy_kit
read -r _ kit_bytes < <(log_since "$from" /disk.raw)
t_kit=$(best_seconds copy_kit)

# --- requests of one sequential read ----------------------------------------
readahead=$((16 << 20))
from=$(log_lines)
"$dsktool" -q extract --readahead "$readahead" "$http/disk.img" "$work/seq.raw"
sleep 1  # nginx writes a line after the answer's last byte
read -r requests request_bytes < <(log_since "$from" /disk.img)
rm -f "$work/seq.raw"
expected=$(awk -v b="$image_bytes" -v r="$readahead" 'BEGIN { printf "%.1f", b / r }')

# --- verify URL against local verify ----------------------------------------
local_verdict=$("$dsktool" verify "$image" | sed "s|$image|IMAGE|g")
remote_verdict=$("$dsktool" verify "$http/disk.img" | sed "s|$http/disk.img|IMAGE|g")
[[ $local_verdict == "$remote_verdict" ]] && verify_same=yes || verify_same=NO

# --- extract --verify against md5sum of the dump -----------------------------
verify_local() { "$dsktool" -q extract --verify "$image" "$work/ver.raw"; }
md5_dump() { md5sum "$dump" >/dev/null; }
verify_url() { "$dsktool" -q extract --verify "$http/disk.img" "$work/ver.raw"; }
t_md5=$(best_seconds md5_dump)
t_verify_local=$(best_seconds verify_local)
cmp -s "$work/ver.raw" "$dump" && verify_out_same=yes || verify_out_same=NO
t_verify_url=$(best_seconds verify_url)
rm -f "$work/ver.raw"

printf '\n%-58s %12s %12s %8s\n' "row (best of $repeat)" "dsktool" "peer" "ratio"
printf '%-58s %11ss %11ss %8s\n' "extract URL vs qemu-img convert -m $qemu_m of the qcow2 over http" \
  "$t_dsk" "$t_qemu" "$(ratio "$t_qemu" "$t_dsk")x"
printf '%-58s %12s %12s\n' "  output equals the dump" "$dsk_same" "$qemu_same"
printf '%-58s %8s MiB/s %6s MiB/s %7sx\n' "nbdcopy via serve URL vs via nbdkit curl of the raw dump" \
  "$(mib_s "$disk_bytes" "$t_serve")" "$(mib_s "$disk_bytes" "$t_kit")" "$(ratio "$t_kit" "$t_serve")"
printf '%-58s %12s %12s %7sx\n' "  bytes moved from nginx" "$serve_bytes" "$kit_bytes" \
  "$(ratio "$serve_bytes" "$kit_bytes")"
printf '%-58s %12s %12s %7sx\n' "GETs of one sequential extract vs image bytes / 16 MiB" \
  "$requests" "$expected" "$(ratio "$requests" "$expected")"
printf '%-58s %12s\n' "verify URL prints what local verify prints" "$verify_same"
printf '%-58s %11ss %11ss %7sx\n' "extract --verify of the image vs md5sum of the dump" \
  "$t_verify_local" "$t_md5" "$(ratio "$t_verify_local" "$t_md5")"
printf '%-58s %12s\n' "  output equals the dump" "$verify_out_same"
printf '%-58s %11ss %11ss %7sx\n' "extract --verify URL vs extract URL" \
  "$t_verify_url" "$t_dsk" "$(ratio "$t_verify_url" "$t_dsk")"
say "targets: extract ratio >= 2, serve ratio >= 0.8 with bytes ratio <= 0.25, GETs ratio <= 2," \
  "extract --verify ratio <= 1.1"
