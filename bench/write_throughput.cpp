// write_throughput: sector writes through the library into real files.
//
//   write_throughput fill SOURCE OFFSET MIB DIR [zlib|libdeflate LEVEL]
//       MIB MiB of SOURCE from byte OFFSET written in 1 MiB calls into an
//       empty writable zlib image (block size 8), with the handle's write
//       compressor set as given (default zlib 9); then the same data packed
//       by whole-image compression, for its size.
//   write_throughput random SOURCE MIB_IMAGE MIB_WRITTEN DIR
//       the first MIB_IMAGE MiB of SOURCE packed writable, then MIB_WRITTEN
//       MiB of 4 KiB writes at random 4 KiB-aligned places, each with 4 KiB
//       taken from elsewhere in SOURCE (real data, as compressible as the
//       disk's).
//
// With FLUSH_EVERY_MIB=N in the environment, both flush the image after
// every N MiB written (diskimage_flush(); with a library that lacks it, an
// fsync of the files, as its hosts did), and report the average flush
// beside a bare fdatasync of a plain file after each N MiB of the same
// writes.  Writing and closing (which flushes) are timed apart.
//
// Prints key=value lines: seconds, MB/s (10^6 bytes), file bytes, live
// bytes (the stored forms the map points to), dead bytes (the rest after
// the header, map and cookie) and, for fill, the packed image's bytes.
// Every block is read back and compared with what was written.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/stdfile.h"
#include "diskimage/diskimage.h"

namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;

std::vector<uint8_t> read_source(const char *name, uint64_t offset, uint64_t bytes) {
  std::vector<uint8_t> data(bytes);
  std::FILE *f = std::fopen(name, "rb");
  if (f == nullptr || std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0 ||
      std::fread(data.data(), 1, bytes, f) != bytes) {
    std::fprintf(stderr, "cannot read %llu bytes of %s\n", static_cast<unsigned long long>(bytes), name);
    std::exit(1);
  }
  std::fclose(f);
  return data;
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Flushes every FLUSH_EVERY_MIB MiB written (0: never), timing each flush.
struct flusher {
  uint64_t every = 0;  // bytes
  uint64_t since = 0;
  unsigned count = 0;
  double seconds = 0;

  flusher() {
    if (const char *e = std::getenv("FLUSH_EVERY_MIB")) every = std::strtoull(e, nullptr, 10) << 20;
  }
  bool wrote(diskimage_handle *h, uint64_t bytes) {
    since += bytes;
    if (every == 0 || since < every) return true;
    since = 0;
    const auto t = clock_type::now();
#ifdef DISKIMAGE_FLAG_JOURNAL
    const bool ok = diskimage_flush(h) == DISKIMAGE_ERR_NONE;
#else
    (void)h;
    const bool ok = stdfile_flush_all();
#endif
    seconds += seconds_since(t);
    ++count;
    return ok;
  }
  void report(const char *what) const {
    if (count > 0)
      std::printf("%s: flushes=%u flush_ms_avg=%.2f\n", what, count, 1000.0 * seconds / count);
  }
};

// The bare reference: `data` written in 4 KiB pieces at the offsets
// `at(k)` into a plain file, with an fdatasync after every `every` bytes.
template <typename Offset>
void bare_fdatasync(const std::string &name, const std::vector<uint8_t> &data, uint64_t pieces,
                    uint64_t every, Offset at) {
  if (every == 0) return;
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  uint64_t since = 0;
  unsigned count = 0;
  double seconds = 0;
  for (uint64_t k = 0; k < pieces; ++k) {
    if (::pwrite(fd, data.data() + (k * 4096) % data.size(), 4096, static_cast<off_t>(at(k))) != 4096)
      break;
    since += 4096;
    if (since < every) continue;
    since = 0;
    const auto t = clock_type::now();
    ::fdatasync(fd);
    seconds += seconds_since(t);
    ++count;
  }
  ::close(fd);
  std::remove(name.c_str());
  if (count > 0) std::printf("bare: fdatasyncs=%u fdatasync_ms_avg=%.2f\n", count, 1000.0 * seconds / count);
}

// Processor seconds of the whole process so far (all threads).
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint64_t file_size(const std::string &name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

diskimage_header template_for(uint64_t bytes) {
  diskimage_header t{};
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  t.compression = DISKIMAGE_COMPRESSION_ZLIB;
  t.block_size = 8;
  t.heads = 16;
  t.sectors = 63;
  t.cylinders = static_cast<uint32_t>((bytes / kSector + 16 * 63 - 1) / (16 * 63));
  return t;
}

// Live and dead bytes of an image file, from its map.
void report_space(const std::string &name) {
  diskimage_handle *h = diskimage_open(name.c_str(), 0, nullptr);
  if (h == nullptr) {
    std::fprintf(stderr, "cannot open %s: error %d\n", name.c_str(), diskimage_last_error());
    std::exit(1);
  }
  const diskimage_header *hd = diskimage_get_header(h);
  uint64_t live = 0;
  for (uint32_t b = 0; b < hd->total_blocks; ++b) {
    uint64_t offset = 0;
    uint32_t length = 0;
    diskimage_get_block_entry(h, b, &offset, &length);
    live += length;
  }
  diskimage_layout layout{};
  diskimage_get_layout(hd, &layout);
  const uint64_t fixed = layout.data_start;
  const uint64_t size = file_size(name);
  diskimage_close(h);
  std::printf("file_bytes=%llu live_bytes=%llu dead_bytes=%llu dead_share=%.1f%%\n",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(live),
              static_cast<unsigned long long>(size - fixed - live),
              100.0 * static_cast<double>(size - fixed - live) / static_cast<double>(size));
}

// Reads the image back and compares it with `expected` (sectors from 0).
void verify(const std::string &name, const std::vector<uint8_t> &expected) {
  diskimage_handle *h = diskimage_open(name.c_str(), 0, nullptr);
  std::vector<uint8_t> back(expected.size());
  const auto sectors = static_cast<uint32_t>(expected.size() / kSector);
  for (uint32_t s = 0; s < sectors; s += 2048) {
    const uint32_t n = std::min<uint32_t>(2048, sectors - s);
    if (h == nullptr || diskimage_read(h, s, n, back.data() + uint64_t{s} * kSector) != n) {
      std::fprintf(stderr, "read back failed at sector %u\n", s);
      std::exit(1);
    }
  }
  diskimage_close(h);
  std::printf("read_back=%s\n", back == expected ? "equal" : "DIFFERENT");
  if (back != expected) std::exit(1);
}

int fill(const char *source, uint64_t offset, uint64_t mib, const std::string &dir, uint32_t codec,
         int32_t level) {
  const std::vector<uint8_t> data = read_source(source, offset, mib << 20);
  const std::string image = dir + "/fill.img", raw = dir + "/fill.raw", packed = dir + "/fill-packed.img";
  const diskimage_header t = template_for(data.size());
  if (diskimage_create(image.c_str(), &t) != DISKIMAGE_ERR_NONE) return 1;
  diskimage_handle *h = diskimage_open(image.c_str(), 1, nullptr);
  if (h == nullptr || diskimage_set_write_deflate(h, codec, level) != DISKIMAGE_ERR_NONE) return 1;
  flusher flush;
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const uint32_t call = (1u << 20) / kSector;
  for (uint64_t s = 0; s < data.size() / kSector; s += call)
    if (diskimage_write(h, static_cast<uint32_t>(s), call, data.data() + s * kSector) != call ||
        !flush.wrote(h, uint64_t{call} * kSector)) {
      std::fprintf(stderr, "write failed at sector %llu: error %d\n",
                   static_cast<unsigned long long>(s), diskimage_last_error());
      return 1;
    }
  const double written = seconds_since(start);
  diskimage_close(h);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("fill: MiB=%llu calls_of_1MiB deflate=%s:%d seconds=%.3f write_seconds=%.3f "
              "close_seconds=%.3f MB/s=%.1f cpu_seconds=%.3f\n",
              static_cast<unsigned long long>(mib), codec == DISKIMAGE_DEFLATE_ZLIB ? "zlib" : "libdeflate",
              level, elapsed.count(), written, elapsed.count() - written,
              static_cast<double>(data.size()) / elapsed.count() / 1e6, cpu_seconds() - cpu_start);
  flush.report("fill");
  bare_fdatasync(dir + "/bare.raw", data, data.size() / 4096, flush.every,
                 [](uint64_t k) { return k * 4096; });
  report_space(image);
  verify(image, data);

  std::FILE *f = std::fopen(raw.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  const double pack_cpu = cpu_seconds();
  const auto pack_start = std::chrono::steady_clock::now();
  if (diskimage_compress(raw.c_str(), 0, packed.c_str(), &t, nullptr, nullptr) != DISKIMAGE_ERR_NONE)
    return 1;
  const std::chrono::duration<double> pack_time = std::chrono::steady_clock::now() - pack_start;
  std::printf("packed: seconds=%.3f cpu_seconds=%.3f file_bytes=%llu written_over_packed=%.4f\n",
              pack_time.count(), cpu_seconds() - pack_cpu,
              static_cast<unsigned long long>(file_size(packed)),
              static_cast<double>(file_size(image)) / static_cast<double>(file_size(packed)));
  std::remove(raw.c_str());
  return 0;
}

int random_writes(const char *source, uint64_t image_mib, uint64_t written_mib, const std::string &dir) {
  std::vector<uint8_t> disk = read_source(source, 0, image_mib << 20);
  const std::string image = dir + "/random.img", raw = dir + "/random.raw";
  std::FILE *f = std::fopen(raw.c_str(), "wb");
  std::fwrite(disk.data(), 1, disk.size(), f);
  std::fclose(f);
  const diskimage_header t = template_for(disk.size());
  if (diskimage_compress(raw.c_str(), 0, image.c_str(), &t, nullptr, nullptr) != DISKIMAGE_ERR_NONE)
    return 1;
  std::remove(raw.c_str());
  const uint64_t packed = file_size(image);
  diskimage_handle *h = diskimage_open(image.c_str(), 1, nullptr);
  if (h == nullptr) return 1;
  const uint64_t pieces = disk.size() / 4096, writes = (written_mib << 20) / 4096;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const std::vector<uint8_t> pool = disk;  // the data written comes from the original disk
  flusher flush;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t k = 0; k < writes; ++k) {
    const uint64_t to = next() % pieces, from = next() % pieces;
    const uint8_t *piece = pool.data() + from * 4096;
    if (diskimage_write(h, static_cast<uint32_t>(to * 8), 8, piece) != 8 || !flush.wrote(h, 4096)) {
      std::fprintf(stderr, "write failed: error %d\n", diskimage_last_error());
      return 1;
    }
    std::memcpy(disk.data() + to * 4096, piece, 4096);
  }
  const double written = seconds_since(start);
  diskimage_close(h);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("random: image_MiB=%llu written_MiB=%llu seconds=%.3f write_seconds=%.3f close_seconds=%.3f "
              "MB/s=%.1f packed_bytes=%llu grew_by=%lld\n",
              static_cast<unsigned long long>(image_mib), static_cast<unsigned long long>(written_mib),
              elapsed.count(), written, elapsed.count() - written,
              static_cast<double>(written_mib << 20) / elapsed.count() / 1e6,
              static_cast<unsigned long long>(packed),
              static_cast<long long>(file_size(image)) - static_cast<long long>(packed));
  flush.report("random");
  uint64_t y = 0x9E3779B97F4A7C15ull;
  bare_fdatasync(dir + "/bare.raw", pool, writes, flush.every, [&](uint64_t) {
    y ^= y << 13;
    y ^= y >> 7;
    y ^= y << 17;
    return (y % pieces) * 4096;
  });
  report_space(image);
  verify(image, disk);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  diskimage_set_file_interface(&stdfile_interface);
  if ((argc == 6 || argc == 8) && std::strcmp(argv[1], "fill") == 0) {
    const bool chosen = argc == 8;
    const uint32_t codec = chosen && std::strcmp(argv[6], "libdeflate") == 0 ? DISKIMAGE_DEFLATE_LIBDEFLATE
                                                                            : DISKIMAGE_DEFLATE_ZLIB;
    const auto level = static_cast<int32_t>(chosen ? std::strtol(argv[7], nullptr, 10) : 9);
    return fill(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10), argv[5], codec,
                level);
  }
  if (argc == 6 && std::strcmp(argv[1], "random") == 0)
    return random_writes(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                         argv[5]);
  std::fprintf(stderr,
               "usage: write_throughput fill SOURCE OFFSET MIB DIR [zlib|libdeflate LEVEL]\n"
               "       write_throughput random SOURCE MIB_IMAGE MIB_WRITTEN DIR\n");
  return 2;
}
