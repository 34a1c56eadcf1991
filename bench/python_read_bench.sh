#!/usr/bin/env bash
# python_read_bench.sh [SIZE_MIB]
#
# Reads a realistic disk (make_disk_dump.sh, default 500 MiB) packed by
# dskpak, each peer in the same run, single-threaded:
#   - dsktool extract --threads 1 IMAGE - (to /dev/null);
#   - the Python package: Image.file() read in 1 MiB reads, once with
#     read(1 MiB) (a new bytes object each time) and once with readinto() of
#     one 1 MiB buffer;
#   - for scale, 4 Python threads each reading a quarter of the disk with
#     Image.readinto (the interpreter lock is released while they read).
# Every reader's bytes are checked against the dump's MD5 (the Python
# readers in a second, untimed pass).
# Prints wall seconds (best of REPEAT), MB/s of disk data (MB = 10^6
# bytes) and each row's speed relative to dsktool extract's.
#
# Environment: BENCH_DIR (default /tmp/dskbench), BUILD_DIR (Release build
# with the Python package, default <source>/build-bench), JOBS (build jobs,
# default 8), REPEAT (default 3).  Python is Debian's /usr/bin/python3.
#
# Needs: cmake, a C++ compiler, pybind11-dev, python3-dev, mke2fs, md5sum.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
python=/usr/bin/python3

bench_build -DPython3_EXECUTABLE=$python
package=$build_dir/python/package
[[ -d $package/diskimage ]] || { say "the Python package was not built (pybind11-dev, python3-dev)"; exit 1; }

bench_dump
expected=$(head -c "$disk_bytes" "$dump" | md5sum | cut -d' ' -f1)

image=$out/py.img
say "packing"
"$dskpak" "$dump" "$image" 0 "$cylinders" "$heads" "$sectors" >/dev/null
cat "$image" >/dev/null  # into the page cache

# The Python reader: MODE is "read" or "readinto"; prints the seconds of
# the timed loop, then checks the bytes in a second, untimed pass.
reader() {
  PYTHONPATH=$package "$python" - "$image" "$1" "$expected" <<'PY'
import hashlib, sys, time
import diskimage
path, mode, expected = sys.argv[1:]
chunk = 1 << 20
with diskimage.open(path) as image:
    f = image.file()
    start = time.perf_counter()
    if mode == "read":
        while f.read(chunk):
            pass
    elif mode.startswith("threads"):
        # N threads, each reading its share of the disk in 1 MiB reads.
        import threading
        count = int(mode[len("threads"):])
        share = -(-image.size // count // chunk) * chunk
        def part(i):
            buffer = bytearray(chunk)
            for offset in range(i * share, min(image.size, (i + 1) * share), chunk):
                image.readinto(offset, buffer)
        threads = [threading.Thread(target=part, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        buffer = bytearray(chunk)
        while f.readinto(buffer):
            pass
    seconds = time.perf_counter() - start
    f.seek(0)
    digest = hashlib.md5()
    for block in iter(lambda: f.read(chunk), b""):
        digest.update(block)
    if digest.hexdigest() != expected:
        sys.exit("wrong bytes")
print(f"{seconds:.4f}")
PY
}

# Best wall seconds of REPEAT runs: dsktool timed here, the Python readers
# timing their own loop.
best_extract() {
  local best="" s
  for _ in $(seq "$repeat"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$dsktool" extract --threads 1 "$image" - >/dev/null
    t1=$(date +%s.%N)
    s=$(echo "$t1 - $t0" | bc -l)
    if [[ -z $best ]] || (($(echo "$s < $best" | bc -l))); then best=$s; fi
  done
  printf '%s' "$best"
}
best_python() {
  local best="" s
  for _ in $(seq "$repeat"); do
    s=$(reader "$1")
    if [[ -z $best ]] || (($(echo "$s < $best" | bc -l))); then best=$s; fi
  done
  printf '%s' "$best"
}

"$dsktool" extract --threads 1 "$image" - | md5sum | grep -q "$expected" ||
  { say "dsktool extract gave wrong bytes"; exit 1; }
say "timing (best of $repeat)"
extract=$(best_extract)
read_s=$(best_python read)
readinto_s=$(best_python readinto)
threads4_s=$(best_python threads4)

rate() { echo "scale=1; $disk_bytes / $1 / 1000000" | bc -l; }
relative() { echo "scale=2; $extract / $1" | bc -l; }
printf 'disk %s MiB (%d bytes), %s cores, load average %s, image %d bytes\n' "$size_mib" "$disk_bytes" \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(stat -c %s "$image")"
printf '%-44s %9s %9s %9s\n' "reader (one thread)" "seconds" "MB/s" "vs extract"
printf '%-44s %9.3f %9s %9s\n' "dsktool extract --threads 1 (to /dev/null)" "$extract" "$(rate "$extract")" "1.00"
printf '%-44s %9.3f %9s %9s\n' "Image.file().read(1 MiB)" "$read_s" "$(rate "$read_s")" "$(relative "$read_s")"
printf '%-44s %9.3f %9s %9s\n' "Image.file().readinto(1 MiB buffer)" "$readinto_s" "$(rate "$readinto_s")" \
  "$(relative "$readinto_s")"
printf '%-44s %9.3f %9s %9s\n' "Image.readinto, 4 Python threads (quarters)" "$threads4_s" \
  "$(rate "$threads4_s")" "$(relative "$threads4_s")"
