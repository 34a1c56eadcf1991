// remote_read: reads one URL from start to end through the remote file
// table, as the library's readers would, and prints the object's MD5 in
// md5sum's format ("<hex>  <url>") and, on standard error, the bytes, the
// wall seconds and MB/s (MB = 10^6 bytes).  With -n first it takes no
// digest (and prints only the figures), to time the transfers alone.
//
//   remote_read [-n] URL [READAHEAD_MIB [PIECE_KIB [CA_FILE]]]
//
// READAHEAD_MIB (default 16) is options.readahead_bytes; PIECE_KIB (default
// 256) the size of each read.  Exit status 1 when the open or a read fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diskimage/remote/diskimage_remote.h"
#include "md5/md5.h"

int main(int argc, char **argv) {
  const bool digest_bytes = !(argc > 1 && std::strcmp(argv[1], "-n") == 0);
  if (!digest_bytes) {
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: remote_read [-n] URL [READAHEAD_MIB [PIECE_KIB [CA_FILE]]]\n");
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
  std::vector<uint8_t> buffer(piece);
  md5_context context;
  md5_init(&context);
  uint64_t offset = 0;
  for (;;) {
    const uint32_t n = table->read(file, offset, piece, buffer.data());
    if (digest_bytes) md5_update(&context, buffer.data(), n);
    offset += n;
    if (n < piece) break;
  }
  const std::string error = diskimage_remote_last_error();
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
