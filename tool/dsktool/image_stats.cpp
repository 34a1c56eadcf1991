/*
 * Walks an image's block table once, counting and summing entries, and collects the stored extents
 * so that uncovered_bytes() can find the space no block uses.
 */
#include "image_stats.h"

#include <algorithm>

namespace dsktool {

uint64_t uncovered_bytes(std::vector<std::pair<uint64_t, uint64_t>> extents, uint64_t begin,
                         uint64_t end) {
  if (end <= begin) return 0;
  // Sorting by offset lets one pass count overlaps once. Extents (10,20) and (25,10) over [0,50)
  // cover 20, then 5 from reach 30, leaving 25.
  std::sort(extents.begin(), extents.end());
  uint64_t covered = 0;
  uint64_t reach = begin;  // everything below reach is accounted for
  for (const auto &[offset, length] : extents) {
    const uint64_t from = std::max(offset, reach);
    const uint64_t to = std::min(offset + length, end);
    if (to > from) {
      covered += to - from;
      reach = to;
    }
  }
  return (end - begin) - covered;
}

uint64_t geometry_sectors(const diskimage_header &header) {
  // Widening the first factor makes the whole product 64-bit.
  return static_cast<uint64_t>(header.cylinders) * header.heads * header.sectors;
}

ImageStats gather_stats(diskimage_handle *handle) {
  ImageStats s;
  const diskimage_header *h = diskimage_get_header(handle);
  // Without a header every figure stays zero.
  if (h == nullptr) return s;
  // A stored length equal to this counts as raw, any other nonzero length as compressed.
  const uint64_t block_bytes = static_cast<uint64_t>(h->block_size) * DISKIMAGE_SECTOR_SIZE;
  s.total_blocks = h->total_blocks;
  diskimage_layout layout{};
  diskimage_get_layout(h, &layout);
  s.data_start = layout.data_start;
  s.end_of_data = diskimage_get_end_of_data(handle);
  s.raw_bytes = geometry_sectors(*h) * DISKIMAGE_SECTOR_SIZE;
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  for (uint32_t b = 0; b < h->total_blocks; ++b) {
    uint64_t offset = 0;
    uint32_t length = 0;
    // An entry that cannot be looked up counts as absent too.
    if (diskimage_get_block_entry(handle, b, &offset, &length) != DISKIMAGE_ERR_NONE ||
        length == 0) {
      ++s.absent;
      continue;
    }
    ++s.present;
    // Ends one past the last held block: holding 0 and 5 gives 6, holding none leaves 0.
    s.own_tail = b + 1;
    (length == block_bytes ? s.raw : s.compressed) += 1;
    s.stored_bytes += length;
    extents.emplace_back(offset, length);
  }
  s.dead_bytes = uncovered_bytes(std::move(extents), s.data_start, s.end_of_data);
  return s;
}

std::string digest_hex(const uint8_t digest[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // High half first: 0xaf becomes "af".
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

bool digest_is_zero(const uint8_t digest[16]) {
  return std::all_of(digest, digest + 16, [](uint8_t b) { return b == 0; });
}

}  // namespace dsktool
