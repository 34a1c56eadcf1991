#!/usr/bin/env python3
"""The figures and plots of write_bench.sh.

    write_bench_report.py fio JSON
        one line of shell assignments from fio's JSON output: riops, wiops
        (per second), wp50 wp99 wp999 wmax rp99 rmax (total latency, µs),
        over50 (percent of requests that took more than 50 ms), writes and
        flushes (counts), fp99 (flush latency p99, µs).
    write_bench_report.py plot LABEL FIO_LOG_PREFIX SAMPLES_CSV
        a small text plot of one run over time: IOPS per second from fio's
        logs (every job added up; none for a run without fio), and the
        server's resident memory and the image file's size from the
        sampler's lines "seconds rss_kib file_bytes cpu_ticks".
"""

import glob
import json
import sys

BARS = " ▁▂▃▄▅▆▇█"
WIDTH = 60


def fio_figures(path):
    with open(path) as f:
        text = f.read()
    job = json.loads(text[text.index("{"):])["jobs"][0]

    def lat(ddir, point):
        d = job[ddir]
        for key in ("lat_ns", "clat_ns"):
            pct = d.get(key, {}).get("percentile")
            if pct:
                for k, v in pct.items():
                    if abs(float(k) - point) < 1e-6:
                        return v / 1000
        return 0.0

    over50 = sum(v for k, v in job.get("latency_ms", {}).items()
                 if k.startswith(">=") or float(k) > 50)
    sync = job.get("sync", {})
    sync_lat = sync.get("lat_ns", {}).get("percentile", {})
    fp99 = next((v / 1000 for k, v in sync_lat.items() if abs(float(k) - 99.0) < 1e-6), 0.0)
    figures = {
        "riops": "%.0f" % job["read"]["iops"],
        "wiops": "%.0f" % job["write"]["iops"],
        "wp50": "%.0f" % lat("write", 50.0),
        "wp99": "%.0f" % lat("write", 99.0),
        "wp999": "%.0f" % lat("write", 99.9),
        "wmax": "%.0f" % (job["write"]["lat_ns"]["max"] / 1000),
        "rp99": "%.0f" % lat("read", 99.0),
        "rmax": "%.0f" % (job["read"]["lat_ns"]["max"] / 1000),
        "over50": "%.3f" % over50,
        "writes": str(job["write"]["total_ios"]),
        "flushes": str(sync.get("total_ios", 0)),
        "fp99": "%.0f" % fp99,
    }
    print(" ".join("%s=%s" % kv for kv in figures.items()))


def squeeze(values, width=WIDTH):
    """At most `width` points: the largest value of each stretch for
    memory and size, the mean for rates (chosen by the caller)."""
    if len(values) <= width:
        return values
    step = len(values) / width
    return [values[int(i * step):max(int((i + 1) * step), int(i * step) + 1)] for i in range(width)]


def spark(label, values, unit, mean=False):
    if not values:
        return
    points = [(sum(v) / len(v) if mean else max(v)) if isinstance(v, list) else v for v in squeeze(values)]
    top = max(points) or 1
    bars = "".join(BARS[min(len(BARS) - 1, round(p / top * (len(BARS) - 1)))] for p in points)
    print("    %-9s |%s| %s to %s %s" % (label, bars, fmt(min(points)), fmt(top), unit))


def fmt(v):
    return "%.0f" % v if v >= 10 else "%.2f" % v


def fio_series(prefix):
    """IOPS per second, every job and direction added up."""
    per_second = {}
    for name in glob.glob(prefix + "_iops.*.log"):
        with open(name) as f:
            for line in f:
                fields = [x.strip() for x in line.split(",")]
                if len(fields) < 2:
                    continue
                second = int(fields[0]) // 1000
                per_second[second] = per_second.get(second, 0) + int(fields[1])
    return [per_second[s] for s in sorted(per_second)]


def plot(label, prefix, samples):
    print("  %s" % label)
    spark("IOPS", fio_series(prefix), "per s", mean=True)
    rss, size = [], []
    with open(samples) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 3:
                rss.append(int(fields[1]) / 1024)
                size.append(int(fields[2]) / 2**20)
    spark("RSS", rss, "MiB")
    spark("file", size, "MiB")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "fio":
        fio_figures(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "plot":
        plot(*sys.argv[2:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
