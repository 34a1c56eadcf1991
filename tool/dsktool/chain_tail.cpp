// Finding the absent tail from the block maps of the chain.
#include "chain_tail.h"

#include <algorithm>

namespace dsktool {

uint32_t absent_tail_block(diskimage_handle *image) {
  const diskimage_header *top = diskimage_get_header(image);
  if (top == nullptr) return 0;
  // The farthest sector any image of the chain holds, plus one.
  uint64_t end = 0;
  for (diskimage_handle *h = image; h != nullptr; h = diskimage_get_parent(h)) {
    const diskimage_header *header = diskimage_get_header(h);
    for (uint32_t b = header->total_blocks; b > 0; --b) {
      uint64_t offset = 0;
      uint32_t length = 0;
      if (diskimage_get_block_entry(h, b - 1, &offset, &length) == DISKIMAGE_ERR_NONE &&
          (offset != 0 || length != 0)) {
        end = std::max(end, uint64_t{b} * header->block_size);
        break;
      }
    }
  }
  const uint64_t block = (end + top->block_size - 1) / top->block_size;
  return static_cast<uint32_t>(std::min<uint64_t>(block, top->total_blocks));
}

}  // namespace dsktool
