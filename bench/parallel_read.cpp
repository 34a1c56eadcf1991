// parallel_read: diskimage_read() throughput with 1, 2, 4 and 8 threads,
// all sharing one handle and with a handle each.
//
//   parallel_read [--threads LIST] [--run SECTORS] [--raw DUMP] IMAGE
//
// The disk is cut into runs of --run sectors (default 256); the threads
// take the next unread run from a shared counter, so that a thread that
// meets empty or highly compressible parts of the disk takes more runs and
// none waits on a slow share.  Each run lands at its place in one buffer
// holding the whole disk; only the reads are timed.  With --raw, every byte read is then
// compared with the raw dump the image was packed from.  Prints one line
// per run:
//
//   mode=shared threads=4 seconds=S MB/s=R cpu_seconds=C MB/cpu_s=Q correct=yes
//
// MB is 10^6 bytes; cpu_seconds is the processor time of the whole process
// during the reads (on a loaded machine MB/cpu_s still shows the cost of a
// read, where MB/s shows the machine's share).  Uses the public interface only, so the same source
// builds against any version of the library, for comparing versions.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/stdfile.h"
#include "diskimage/diskimage.h"

namespace {

struct Options {
  std::vector<unsigned> threads = {1, 2, 4, 8};
  std::uint32_t run = 256;
  const char *raw = nullptr;
  const char *image = nullptr;
};

bool parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      o.threads.clear();
      for (char *p = argv[++i]; *p != '\0';) {
        o.threads.push_back(static_cast<unsigned>(std::strtoul(p, &p, 10)));
        if (*p == ',') ++p;
      }
    } else if (a == "--run" && i + 1 < argc) {
      o.run = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--raw" && i + 1 < argc) {
      o.raw = argv[++i];
    } else {
      o.image = argv[i];
    }
  }
  return o.image != nullptr && o.run > 0 && !o.threads.empty();
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads runs of `run` sectors of `h`, each the next one that `next` hands
// out, into their places in `disk`, until the disk's `sectors` are all
// taken; false on a short read.
bool read_runs(diskimage_handle *h, std::atomic<std::uint64_t> &next, std::uint64_t sectors,
               std::uint32_t run, std::uint8_t *disk) {
  for (;;) {
    const std::uint64_t s = next.fetch_add(run, std::memory_order_relaxed);
    if (s >= sectors) return true;
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(run, sectors - s));
    if (diskimage_read(h, static_cast<std::uint32_t>(s), count, disk + s * DISKIMAGE_SECTOR_SIZE) != count)
      return false;
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: parallel_read [--threads 1,2,4,8] [--run N] [--raw DUMP] IMAGE\n");
    return 1;
  }
  diskimage_set_file_interface(&stdfile_interface);
  diskimage_handle *first = diskimage_open(o.image, 0, nullptr);
  if (first == nullptr) {
    std::fprintf(stderr, "cannot open %s: error %d\n", o.image, diskimage_last_error());
    return 1;
  }
  const diskimage_header *h = diskimage_get_header(first);
  const std::uint64_t sectors = std::uint64_t{h->cylinders} * h->heads * h->sectors;
  std::vector<std::uint8_t> disk(sectors * DISKIMAGE_SECTOR_SIZE);
  std::vector<std::uint8_t> raw;
  if (o.raw != nullptr) {
    raw.resize(disk.size());
    std::FILE *f = std::fopen(o.raw, "rb");
    if (f == nullptr || std::fread(raw.data(), 1, raw.size(), f) != raw.size()) {
      std::fprintf(stderr, "cannot read %s\n", o.raw);
      return 1;
    }
    std::fclose(f);
  }
  int status = 0;
  for (const char *mode : {"shared", "own"}) {
    for (unsigned n : o.threads) {
      std::vector<diskimage_handle *> handles(n, first);
      if (std::strcmp(mode, "own") == 0)
        for (unsigned t = 1; t < n; ++t) handles[t] = diskimage_open(o.image, 0, nullptr);
      std::fill(disk.begin(), disk.end(), 0xA5);
      std::vector<int> ok(n, 0);
      const double cpu_start = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      std::atomic<std::uint64_t> next{0};
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
          ok[t] = handles[t] != nullptr && read_runs(handles[t], next, sectors, o.run, disk.data());
        });
      for (std::thread &t : threads) t.join();
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      const double cpu = cpu_seconds() - cpu_start;
      const bool all_read = std::all_of(ok.begin(), ok.end(), [](int v) { return v != 0; });
      const char *correct = !all_read ? "no (short read)"
                            : raw.empty() ? "unchecked"
                            : disk == raw ? "yes" : "NO";
      if (std::strcmp(correct, "yes") != 0 && std::strcmp(correct, "unchecked") != 0) status = 1;
      const double mb = static_cast<double>(disk.size()) / 1e6;
      std::printf("mode=%s threads=%u seconds=%.3f MB/s=%.1f cpu_seconds=%.3f MB/cpu_s=%.1f correct=%s\n",
                  mode, n, elapsed.count(), mb / elapsed.count(), cpu, mb / cpu, correct);
      std::fflush(stdout);
      if (std::strcmp(mode, "own") == 0)
        for (unsigned t = 1; t < n; ++t) diskimage_close(handles[t]);
    }
  }
  diskimage_close_all();
  return status;
}
