// screen_rate: times the deflate header screen (libdeflate_decides) alone
// over every deflate-stored block of an image.
//
//   screen_rate IMAGE [ROUNDS [BLOCKS]]
//
// Loads the stored forms that are deflate streams (those shorter than the
// block) into memory, or BLOCKS of them evenly spread over the image when
// given (a set small enough to stay in the processor's caches: the
// screen's own cost without the memory traffic a decode shares), then runs the screen over all of
// them ROUNDS times (default 50), and libdeflate's decode of the same
// streams for scale, and prints one line:
//
//   blocks=N accepted=N rounds=R ns_per_block=X decode_ns_per_block=Y screen_share=Z%
//
// where screen_share is X / (X + Y): the screen's part of a screened decode.
// The program is built with the screen's source compiled in, so the same
// source can be built against another version of the screen to compare.
#include "diskimage/stream_screen.h"

#include <libdeflate.h>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

uint32_t be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t be64(const uint8_t *p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: screen_rate IMAGE [ROUNDS]\n");
    return 1;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  const size_t keep = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : SIZE_MAX;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Header: 8-byte signature, then big-endian fields length, version,
  // flags, compression, block size, total blocks, ...
  if (file.size() < 76) {
    std::fprintf(stderr, "screen_rate: %s is not an image\n", argv[1]);
    return 1;
  }
  const uint32_t map_at = be32(&file[8]);
  const uint32_t block_bytes = be32(&file[8 + 16]) * 512;
  const uint32_t total = be32(&file[8 + 20]);
  std::vector<std::vector<uint8_t>> streams;
  for (uint32_t b = 0; b < total; ++b) {
    const size_t at = map_at + size_t{8} * b;
    if (at + 8 > file.size()) break;
    const uint64_t entry = be64(&file[at]);
    const uint64_t offset = entry & ((uint64_t{1} << 44) - 1);
    const auto length = static_cast<uint32_t>(entry >> 44);
    if (length == 0 || length >= block_bytes || offset + length > file.size()) continue;
    streams.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(offset),
                         file.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
  if (keep < streams.size()) {
    std::vector<std::vector<uint8_t>> sample;
    for (size_t k = 0; k < keep; ++k) sample.push_back(std::move(streams[k * streams.size() / keep]));
    streams = std::move(sample);
  }
  if (streams.empty()) {
    std::fprintf(stderr, "screen_rate: no deflate-stored blocks in %s\n", argv[1]);
    return 1;
  }
  size_t accepted = 0;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto &s : streams) accepted += diskimage::libdeflate_decides(s) ? 1 : 0;
  const double screen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  std::vector<uint8_t> block(block_bytes);
  const int decode_rounds = rounds / 10 > 0 ? rounds / 10 : 1;
  size_t decoded = 0;
  start = std::chrono::steady_clock::now();
  for (int r = 0; r < decode_rounds; ++r)
    for (const auto &s : streams) {
      size_t in_bytes = 0, out_bytes = 0;
      decoded += libdeflate_deflate_decompress_ex(d, s.data(), s.size(), block.data(), block.size(), &in_bytes,
                                                  &out_bytes) == LIBDEFLATE_SUCCESS;
    }
  const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  libdeflate_free_decompressor(d);

  const double n = static_cast<double>(streams.size());
  const double screen_ns = screen_s * 1e9 / (n * rounds), decode_ns = decode_s * 1e9 / (n * decode_rounds);
  std::printf("blocks=%zu accepted=%zu rounds=%d ns_per_block=%.1f decode_ns_per_block=%.1f screen_share=%.1f%%\n",
              streams.size(), accepted / static_cast<size_t>(rounds), rounds, screen_ns, decode_ns,
              100 * screen_ns / (screen_ns + decode_ns));
  return decoded == 0 ? 1 : 0;
}
