#!/usr/bin/env bash
# remote_read_bench.sh [SIZE_MIB]
#
# Reads the disk dump (make_disk_dump.sh, default 500 MiB) from nginx on
# loopback, each peer in the same run: `curl -o /dev/null` of the whole
# file (and piped to md5sum), against the remote file table (remote_read:
# sequential 256 KiB reads, read-ahead READAHEAD MiB; alone, and with an
# MD5 of the bytes on the reading thread, on 8 threads taking pieces in
# order from one counter, and as 4, 8 and 16 interleaved sequential streams
# (remote_read -s)), over HTTP and HTTPS.  Prints wall
# seconds (best of REPEAT), MB/s (MB = 10^6 bytes), the time relative to
# curl's, whether the bytes equal the dump, and the table's HTTP requests
# and the bytes nginx sent (as a multiple of the dump's size) from nginx's
# access log beside size / read-ahead.
#
# Environment: as common.sh, and READAHEAD (MiB, default 16).
# Needs: nginx, openssl, curl, python3, md5sum.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
readahead=${READAHEAD:-16}
for p in nginx openssl curl python3; do have "$p" || { say "$p is needed"; exit 1; }; done

bench_build
bench_dump
remote_read=$build_dir/bench/remote_read
expected=$(md5sum <"$dump" | cut -d' ' -f1)
size=$(stat -c %s "$dump")
www=$out/www
mkdir -p "$www"
ln -f "$dump" "$www/disk.raw" 2>/dev/null || cp "$dump" "$www/disk.raw"
cat "$www/disk.raw" >/dev/null

# The servers of the tests: one JSON line of addresses, then commands on stdin.
coproc SERVERS { exec python3 "$source_dir/tests/e2e/remote_servers.py" "$www"; }
trap 'exec {SERVERS[1]}>&-; wait' EXIT
read -r addresses <&"${SERVERS[0]}"
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$addresses" "$1"; }
http=$(field http); https=$(field https); ca=$(field ca_file)
log_lines() {
  echo '{"op": "log_requests", "path": "/disk.raw"}' >&"${SERVERS[1]}"
  local n; read -r n <&"${SERVERS[0]}"; echo "$n"
}

log_bytes() {  # waits for the log lines of the requests counted so far
  echo "{\"op\": \"log_bytes\", \"path\": \"/disk.raw\", \"at_least\": $1}" >&"${SERVERS[1]}"
  local n; read -r n <&"${SERVERS[0]}"; echo "$n"
}

rows=()
measure() {  # NAME COMMAND...: best of REPEAT; a command that prints a digest has it checked
  local name=$1 best="" start end s digest check requests before bytes_before moved
  shift
  for ((r = 0; r < repeat; r++)); do
    before=$(log_lines)
    bytes_before=$(log_bytes "$before")
    start=$(date +%s.%N)
    digest=$("$@" 2>/dev/null | cut -d' ' -f1)
    end=$(date +%s.%N)
    requests=$(($(log_lines) - before))
    moved=$(($(log_bytes $((before + requests))) - bytes_before))
    s=$(echo "$end - $start" | bc -l)
    if [[ -z $best ]] || (($(echo "$s < $best" | bc -l))); then best=$s; fi
  done
  check="-"
  [[ -n $digest ]] && { [[ $digest == "$expected" ]] && check=equal || check=DIFFERS; }
  rows+=("$name|$best|$check|$requests|$moved")
}

curl_digest() { curl -sS --cacert "$ca" "$1" | md5sum; }
for base in "$http" "$https"; do
  scheme=${base%%:*}
  measure "curl -o /dev/null ($scheme)" curl -sS --cacert "$ca" -o /dev/null "$base/disk.raw"
  measure "curl, md5sum ($scheme)" curl_digest "$base/disk.raw"
  measure "remote table ($scheme)" "$remote_read" -n "$base/disk.raw" "$readahead" 256 "$ca"
  measure "remote table, md5 ($scheme)" "$remote_read" "$base/disk.raw" "$readahead" 256 "$ca"
  measure "remote table, 8 thr ($scheme)" "$remote_read" -t 8 "$base/disk.raw" "$readahead" 256 "$ca"
  for streams in 4 8 16; do
    measure "remote table, $streams streams ($scheme)" "$remote_read" -s "$streams" "$base/disk.raw" "$readahead" 256 "$ca"
  done
done

printf '%-32s %9s %9s %8s %8s %9s %7s\n' peer seconds MB/s vs-curl digest requests bytes/size

for row in "${rows[@]}"; do
  IFS='|' read -r name s check requests moved <<<"$row"
  [[ $name == "curl -o /dev/null (http)" ]] && base_s=$s
  [[ $name == "curl -o /dev/null (https)" ]] && base_s=$s
  printf '%-32s %9.3f %9.1f %8.2f %8s %9s %7.3f\n' "$name" "$s" "$(echo "$size / $s / 1000000" | bc -l)" \
    "$(echo "$s / $base_s" | bc -l)" "$check" "$requests" "$(echo "$moved / $size" | bc -l)"
done
say "size / read-ahead = $(echo "$size / ($readahead * 1048576)" | bc -l | cut -c1-6) (the table's requests include the open's probe)"
