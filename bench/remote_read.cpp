// remote_read: reads one URL from start to end through the remote file
// table, as the library's readers would, and prints the object's MD5 in
// md5sum's format ("<hex>  <url>") and, on standard error, the bytes, the
// wall seconds and MB/s (MB = 10^6 bytes).  With -n first it takes no
// digest (and prints only the figures), to time the transfers alone.
// With -t THREADS (implies -n) that many threads take the pieces in order
// from one shared counter, as an NBD server's workers serve a sequential
// client: one stream, read out of order.  With -s THREADS (implies -n) that
// many threads take slices of 4 x the read-ahead (at least 16 MiB) in order
// from one shared counter and read each slice from start to end, as a
// copying client with several connections does: that many sequential
// streams, interleaved.
//
//   remote_read [-n | -t THREADS | -s THREADS] URL [READAHEAD_MIB [PIECE_KIB [CA_FILE]]]
//
// READAHEAD_MIB (default 16) is options.readahead_bytes; PIECE_KIB (default
// 256) the size of each read.  Exit status 1 when the open or a read fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "diskimage/remote/diskimage_remote.h"
#include "md5/md5.h"

int main(int argc, char **argv) {
  bool digest_bytes = true;
  unsigned threads = 1;
  bool slices = false;
  if (argc > 1 && std::strcmp(argv[1], "-n") == 0) {
    digest_bytes = false;
    --argc;
    ++argv;
  } else if (argc > 2 && (std::strcmp(argv[1], "-t") == 0 || std::strcmp(argv[1], "-s") == 0)) {
    digest_bytes = false;
    slices = argv[1][1] == 's';
    threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    argc -= 2;
    argv += 2;
  }
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: remote_read [-n | -t THREADS | -s THREADS] URL [READAHEAD_MIB [PIECE_KIB [CA_FILE]]]\n");
    return 2;
  }
  diskimage_remote_options options;
  diskimage_remote_default_options(&options);
  if (argc > 2) options.readahead_bytes = std::strtoull(argv[2], nullptr, 10) << 20;
  const uint32_t piece = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) << 10 : 256u << 10;
  if (argc > 4) options.ca_file = argv[4];
  diskimage_remote_configure(&options);
  const diskimage_file_interface *table = diskimage_remote_files(nullptr);

  const auto start = std::chrono::steady_clock::now();
  diskimage_file *file = table->open(argv[1], "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "remote_read: %s\n", diskimage_remote_last_error());
    return 1;
  }
  md5_context context;
  md5_init(&context);
  uint64_t offset = 0;
  std::string error;
  if (threads <= 1) {
    std::vector<uint8_t> buffer(piece);
    for (;;) {
      const uint32_t n = table->read(file, offset, piece, buffer.data());
      if (digest_bytes) md5_update(&context, buffer.data(), n);
      offset += n;
      if (n < piece) break;
    }
    error = diskimage_remote_last_error();
  } else if (slices) {
    const uint64_t kSlice = std::max<uint64_t>(16 << 20, 4 * options.readahead_bytes);
    std::atomic<uint64_t> next{0}, total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        std::vector<uint8_t> buffer(piece);
        for (;;) {
          const uint64_t start = next.fetch_add(kSlice);
          for (uint64_t at = start; at < start + kSlice;) {
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(piece, start + kSlice - at));
            const uint32_t n = table->read(file, at, want, buffer.data());
            total += n;
            if (*diskimage_remote_last_error() != '\0') failed = true;
            if (n < want) return;
            at += n;
          }
        }
      });
    for (auto &w : workers) w.join();
    offset = total;
    if (failed) error = "a read failed";
  } else {
    std::atomic<uint64_t> next{0}, total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        std::vector<uint8_t> buffer(piece);
        for (;;) {
          const uint64_t at = next.fetch_add(piece);
          const uint32_t n = table->read(file, at, piece, buffer.data());
          total += n;
          if (*diskimage_remote_last_error() != '\0') failed = true;
          if (n < piece) return;
        }
      });
    for (auto &w : workers) w.join();
    offset = total;
    if (failed) error = "a read failed";
  }
  table->close(file);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!error.empty()) {
    std::fprintf(stderr, "remote_read: %s\n", error.c_str());
    return 1;
  }
  if (digest_bytes) {
    uint8_t digest[16];
    md5_final(digest, &context);
    for (uint8_t byte : digest) std::printf("%02x", byte);
    std::printf("  %s\n", argv[1]);
  }
  std::fprintf(stderr, "%llu bytes in %.3f s: %.1f MB/s\n", static_cast<unsigned long long>(offset),
               seconds, static_cast<double>(offset) / seconds / 1e6);
  return 0;
}
