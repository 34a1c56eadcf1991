// read_throughput: reads every sector of an image, in order, through
// diskimage_read() and prints the rate.
//
//   read_throughput [--run SECTORS] IMAGE [PARENT [GRANDPARENT ...]]
//
// A difference image is given with its parent chain, child first.  The
// program prints one line:
//
//   sectors=N bytes=N seconds=S MB/s=R md5=HEX
//
// where MB is 10^6 bytes and md5 is the digest of every byte read, so that a
// caller can check the image gives back its source.  Exit status 0 on
// success, 1 for a usage error or a failed open or read (the result code is
// printed).
#include "common/stdfile.h"
#include "diskimage/diskimage.h"
#include "md5/md5.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kDefaultRun = 256;

struct Options {
  std::uint32_t run = kDefaultRun;
  std::vector<const char *> chain;  // child first
};

void usage() {
  std::fprintf(stderr, "usage: read_throughput [--run SECTORS] IMAGE [PARENT ...]\n");
}

bool parse(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--run") == 0 && i + 1 < argc) {
      char *end = nullptr;
      const unsigned long run = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || run == 0 || run > 65536) return false;
      options.run = static_cast<std::uint32_t>(run);
    } else {
      options.chain.push_back(argv[i]);
    }
  }
  return !options.chain.empty();
}

// Opens the chain from the oldest ancestor down, each image with its parent.
// Returns the child's handle, or null (with the reason printed).  Handles
// opened before a failure are left to diskimage_close_all().
diskimage_handle *open_chain(const std::vector<const char *> &chain) {
  diskimage_handle *parent = nullptr;
  for (auto name = chain.rbegin(); name != chain.rend(); ++name) {
    diskimage_handle *handle = diskimage_open(*name, 0, parent);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot open %s: error %d\n", *name,
                   static_cast<int>(diskimage_last_error()));
      return nullptr;
    }
    parent = handle;
  }
  return parent;
}

std::string hex(const std::uint8_t digest[16]) {
  std::string text;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

// Reads sectors [0, total) in runs; returns false on a short read.
bool read_all(diskimage_handle *image, std::uint64_t total, std::uint32_t run,
              md5_context &digest) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(run) * DISKIMAGE_SECTOR_SIZE);
  for (std::uint64_t first = 0; first < total; first += run) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(run, total - first));
    const std::uint32_t got = diskimage_read(image, static_cast<std::uint32_t>(first), count, buffer.data());
    if (got != count) {
      std::fprintf(stderr, "read failed at sector %llu: error %d\n",
                   static_cast<unsigned long long>(first + got),
                   static_cast<int>(diskimage_last_error()));
      return false;
    }
    md5_update(&digest, buffer.data(), static_cast<std::size_t>(count) * DISKIMAGE_SECTOR_SIZE);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 1;
  }
  diskimage_set_file_interface(&stdfile_interface);
  diskimage_handle *image = open_chain(options.chain);
  if (image == nullptr) {
    diskimage_close_all();
    return 1;
  }
  const diskimage_header *header = diskimage_get_header(image);
  const std::uint64_t total = static_cast<std::uint64_t>(header->cylinders) * header->heads * header->sectors;

  md5_context digest;
  md5_init(&digest);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = read_all(image, total, options.run, digest);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  diskimage_close_all();
  if (!ok) return 1;

  std::uint8_t result[16];
  md5_final(result, &digest);
  const double bytes = static_cast<double>(total) * DISKIMAGE_SECTOR_SIZE;
  const double seconds = elapsed.count();
  std::printf("sectors=%llu bytes=%.0f seconds=%.3f MB/s=%.1f md5=%s\n",
              static_cast<unsigned long long>(total), bytes, seconds,
              seconds > 0 ? bytes / seconds / 1e6 : 0.0, hex(result).c_str());
  return 0;
}
