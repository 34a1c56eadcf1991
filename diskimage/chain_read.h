// Reading sectors through an image chain: the first image that holds a
// block supplies it; a block no image holds is zero in a complete chain.
// The caller holds the open list and the chain's locks (see handle.h).
#ifndef DISKIMAGE_CHAIN_READ_H
#define DISKIMAGE_CHAIN_READ_H

#include <cstdint>
#include <span>
#include <vector>

#include "diskimage/handle.h"

namespace diskimage {

// The chain below `h` locked for reading, parent first outward, for the
// life of the object.
class ancestors_shared {
 public:
  explicit ancestors_shared(const diskimage_handle *h);
  ~ancestors_shared();
  ancestors_shared(const ancestors_shared &) = delete;
  ancestors_shared &operator=(const ancestors_shared &) = delete;

 private:
  std::vector<diskimage_handle *> locked_;
};

// Copies sectors s, s + 1, ... (at most `max`) into `dest`, from the first
// image of the chain from `h` on that holds their block; `n` is how many
// were copied: up to the end of the block in every image passed through
// (from h's own blocks, a run of whole blocks stored one after another
// may come at once), and never past sector 2^32 - 1.  A parent whose blocks end before s holds
// nothing there and is passed through; s beyond h's own blocks is
// SECTOR_BEYOND_END.  A block no image holds reads as zeros
// when the chain is complete (its last image declares no parent); when the
// last image declares one that is not there, BAD_ARGUMENT.  Also
// SECTOR_BEYOND_END, READ_FAILED, INFLATE_FAILED, NO_MEMORY.
// With `source`, also says where the run came from: the image (counted
// from h, 0) and DISKIMAGE_EXTENT_DEFLATED, or a hole (-1, HOLE | ZERO).
struct run_source {
  int32_t image = -1;
  uint32_t flags = 0;
};
diskimage_error read_run(diskimage_handle *h, uint32_t s, uint32_t max, uint8_t *dest, uint32_t &n,
                         run_source *source = nullptr);

// Writes `count` sectors from `src` at `first` into h's own file, as
// diskimage_write() does (sector_write.cpp); the caller holds h's
// store_mutex and none of h's or the chain's other locks.  `early`, when given, holds stored forms made
// beforehand of blocks that these sectors of `src` cover whole.  Returns
// the sectors written; when short, `rc` says why.
class whole_block_forms;
uint32_t write_sectors_locked(diskimage_handle &h, uint32_t first, uint32_t count,
                              const uint8_t *src, diskimage_error &rc,
                              const whole_block_forms *early = nullptr);

// The current contents of block b of h, whole, into `block`: from h itself
// when it holds the block, otherwise from the chain behind it.
diskimage_error gather_block(diskimage_handle &h, uint32_t b, std::span<uint8_t> block);

}  // namespace diskimage

#endif
