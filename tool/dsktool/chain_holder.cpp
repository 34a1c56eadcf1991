#include "chain_holder.h"

#include <algorithm>

namespace dsktool {

namespace {

bool holds(diskimage_handle *image, uint32_t block, uint64_t &offset, uint32_t &length) {
  offset = 0;
  length = 0;
  return diskimage_get_block_entry(image, block, &offset, &length) == DISKIMAGE_ERR_NONE &&
         (offset != 0 || length != 0);
}

}  // namespace

std::optional<ChainHolder> find_holder(diskimage_handle *top, uint32_t sector) {
  unsigned depth = 0;
  for (diskimage_handle *h = top; h != nullptr; h = diskimage_get_parent(h), ++depth) {
    const diskimage_header *header = diskimage_get_header(h);
    if (header == nullptr || header->block_size == 0) return std::nullopt;
    const uint32_t block = sector / header->block_size;
    if (block >= header->total_blocks) continue;
    ChainHolder holder{h, depth, block, 0, 0};
    if (holds(h, block, holder.offset, holder.length)) return holder;
  }
  return std::nullopt;
}

bool held_by_none(diskimage_handle *top, uint64_t first, uint64_t count) {
  if (count == 0) return true;
  const uint64_t last = first + count - 1;
  for (diskimage_handle *h = top; h != nullptr; h = diskimage_get_parent(h)) {
    const diskimage_header *header = diskimage_get_header(h);
    if (header == nullptr || header->block_size == 0) return false;
    const uint64_t from = first / header->block_size;
    const uint64_t end = std::min<uint64_t>(last / header->block_size + 1, header->total_blocks);
    for (uint64_t b = from; b < end; ++b) {
      uint64_t offset = 0;
      uint32_t length = 0;
      if (holds(h, static_cast<uint32_t>(b), offset, length)) return false;
    }
  }
  return true;
}

diskimage_handle *farthest_image(diskimage_handle *top) {
  diskimage_handle *h = top;
  while (h != nullptr) {
    diskimage_handle *parent = diskimage_get_parent(h);
    if (parent == nullptr) break;
    h = parent;
  }
  return h;
}

bool chain_is_complete(diskimage_handle *top) {
  const diskimage_header *header = diskimage_get_header(farthest_image(top));
  return header != nullptr && (header->flags & DISKIMAGE_FLAG_HAS_PARENT) == 0;
}

bool sector_is_hole(diskimage_handle *top, uint32_t sector) {
  return chain_is_complete(top) && !find_holder(top, sector);
}

uint32_t absent_tail_start(diskimage_handle *top) {
  const diskimage_header *top_header = diskimage_get_header(top);
  if (top_header == nullptr || top_header->block_size == 0) return 0;
  // One past the last sector any image holds.
  uint64_t reach = 0;
  for (diskimage_handle *h = top; h != nullptr; h = diskimage_get_parent(h)) {
    const diskimage_header *header = diskimage_get_header(h);
    if (header == nullptr) break;
    for (uint32_t b = header->total_blocks; b-- > 0;) {
      uint64_t offset = 0;
      uint32_t length = 0;
      if (holds(h, b, offset, length)) {
        reach = std::max(reach, (uint64_t{b} + 1) * header->block_size);
        break;
      }
    }
  }
  const uint64_t start = (reach + top_header->block_size - 1) / top_header->block_size;
  return static_cast<uint32_t>(std::min<uint64_t>(start, top_header->total_blocks));
}

}  // namespace dsktool
