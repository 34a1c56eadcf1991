// Which image of an open chain holds a sector's block.
//
// A chain is a child handle and the parents reached from it through
// diskimage_get_parent(); each image has its own block size and block
// count.  A sector is held by the first image, child first, whose own map
// has a present entry for the block that contains it.  A sector no image
// holds is a hole of the disk only when the chain is complete, that is when
// its farthest image declares no parent; otherwise the data may be in a
// parent that was not given.
//
// The answers come from the library's block status
// (diskimage_block_status()); this is the one place the tools ask these
// questions, and they never infer absence from a read's result code.
#ifndef DSKTOOL_CHAIN_HOLDER_H
#define DSKTOOL_CHAIN_HOLDER_H

#include <cstdint>
#include <optional>
#include <vector>

#include "diskimage/diskimage.h"

namespace dsktool {

// The image holding a sector, and where it keeps the block.
struct ChainHolder {
  diskimage_handle *image = nullptr;
  unsigned depth = 0;   // 0 = the top image, 1 = its parent, ...
  uint32_t block = 0;   // the block in `image`'s own numbering
  uint64_t offset = 0;  // the stored form's place in `image`'s file
  uint32_t length = 0;
};

// A run of sectors of the disk held by one image in one form, or by none.
struct ChainRun {
  uint64_t start = 0;  // sectors
  uint64_t end = 0;
  int depth = -1;        // 0 = the top image, 1 = its parent, ...; -1 none
  bool deflated = false; // stored as deflate streams
};

// The runs of sectors [first, end) of the disk from `top`, in order, each
// as long as its holder and form stay the same.  In a chain whose farthest
// image declares a parent that is not open, runs no image holds are
// reported with depth -1 as in a complete one.  Ends early, at the first
// sector the library cannot say anything about (past the disk's end).
std::vector<ChainRun> chain_runs(diskimage_handle *top, uint64_t first, uint64_t end);

// The first image of the chain from `top` holding `sector`'s block, or
// nothing when none does (also for an image too short to reach the sector).
std::optional<ChainHolder> find_holder(diskimage_handle *top, uint32_t sector);

// True when no image of the chain holds any of the sectors [first,
// first + count).
bool held_by_none(diskimage_handle *top, uint64_t first, uint64_t count);

// The farthest image reached from `top` through its parents.
diskimage_handle *farthest_image(diskimage_handle *top);

// True when the farthest image of the chain declares no parent, so that a
// block no image holds is a hole rather than data that was not given.
bool chain_is_complete(diskimage_handle *top);

// True when `sector` is held by no image and the chain is complete.
bool sector_is_hole(diskimage_handle *top, uint32_t sector);

// The first block of `top` from which on no image of the chain holds any
// sector up to the end of `top`'s blocks: the start of an absent tail.
// top's total blocks when the last block is held (see
// image_digest::absent_tail_start(), which it is).
uint32_t absent_tail_start(diskimage_handle *top);

}  // namespace dsktool

#endif
