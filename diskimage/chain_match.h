// Whether a parent chain already holds a block of a new image: every
// sector of the block is held by some image of the chain and reads equal
// there.  Each image of the chain is addressed with its own block size, so
// a chain need not share the new image's block size.  Only public calls are
// used; the chain is only read.
#ifndef DISKIMAGE_CHAIN_MATCH_H
#define DISKIMAGE_CHAIN_MATCH_H

#include <cstdint>
#include <span>
#include <vector>

#include "diskimage/diskimage.h"

namespace diskimage {

class chain_match {
 public:
  // `chain` nearest first; `block_size` is the new image's, in sectors.
  chain_match(std::span<diskimage_handle *const> chain, uint32_t block_size);

  bool empty() const { return chain_.empty(); }

  // True when block `block` of the new image, whose bytes are `data`
  // (block_size sectors), reads the same from the chain.  False when a
  // sector is held by no image, a read fails or a byte differs.
  bool same(uint32_t block, const uint8_t *data);

 private:
  // The run of sectors from `sector` on (at most `limit` of them) whose
  // data comes from one image: that image's index, or -1 when no image
  // holds `sector`.
  int holder(uint64_t sector, uint64_t limit, uint64_t &run) const;

  std::vector<diskimage_handle *> chain_;
  std::vector<uint32_t> block_sizes_;
  uint32_t block_size_;
  std::vector<uint8_t> buffer_;
};

}  // namespace diskimage

#endif
