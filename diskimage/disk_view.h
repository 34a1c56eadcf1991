// The disk a chain presents, as the disk view's calls see it: its size,
// and the state of the run of sectors at a place (which image holds it,
// whether it reads as zeros).  The caller holds the open list and the
// chain's locks (see handle.h).
#ifndef DISKIMAGE_DISK_VIEW_H
#define DISKIMAGE_DISK_VIEW_H

#include <cstdint>
#include <vector>

#include "diskimage/handle.h"

namespace diskimage {

// Sectors of the disk `h` presents (see diskimage_disk_size()).
uint64_t disk_sectors(const diskimage_handle &h);

// Judges whether stored blocks are the all-zero block, reading their
// stored forms through a window: the short forms of a run of zero blocks
// lie side by side in the file, so one read covers many.  One judge
// serves one call; forget() drops the window after the file changed.
class zero_judge {
 public:
  bool is_zero(diskimage_handle &h, uint32_t block);
  void forget() { owner_ = nullptr; }

 private:
  const uint8_t *stored(diskimage_handle &h, uint64_t offset, uint32_t length);

  const diskimage_handle *owner_ = nullptr;
  uint64_t start_ = 0;
  std::vector<uint8_t> window_;
};

// The state of the run at sector `s` of the chain from `h` on: `image`
// counts from h (0), -1 for a hole; `flags` as DISKIMAGE_EXTENT_*; `end`
// the first sector where the state may change.  A member whose blocks end
// before s is passed through.  A run no open image holds is a hole, and
// reads as zeros only when the chain is complete (its last image declares
// no parent).  Without a judge no stored block is zero.
struct chain_run {
  uint64_t end = 0;
  int32_t image = -1;
  uint32_t flags = 0;
};
void run_at(diskimage_handle *h, uint64_t s, zero_judge *judge, chain_run &out);

}  // namespace diskimage

#endif
