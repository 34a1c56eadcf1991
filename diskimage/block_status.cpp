// Block status: the disk's runs, from the chain's block maps.
#include <algorithm>

#include "diskimage/byte_access.h"
#include "diskimage/chain_read.h"
#include "diskimage/disk_view.h"
#include "diskimage/library_state.h"
#include "diskimage/view_call.h"

using namespace diskimage;

namespace {

// Walks a byte range of the disk run by run and reports it as contiguous extents.
// diskimage_block_status passes runs_call a lambda around status_runs, which asks run_at for each
// run. The answer may stop short of the range, so a caller resumes at the last extent's end, as
// absent_tail_start does.
constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;
// Runs one call looks at before it answers, so that no call holds the
// chain for long.
constexpr uint32_t kMaxRunsPerCall = 1u << 20;

diskimage_error status_runs(diskimage_handle &h, uint64_t offset, uint64_t length,
                            uint32_t options, diskimage_extent *extents, uint32_t max,
                            uint32_t &stored) {
  const uint64_t size = disk_sectors(h) * kSector;
  if (offset >= size) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  // Capping length at size - offset before adding keeps a huge length from overflowing the sum.
  const uint64_t end = offset + std::min(length, size - offset);
  zero_judge judge;
  zero_judge *zeros = (options & DISKIMAGE_STATUS_MAP_ONLY) != 0 ? nullptr : &judge;
  stored = 0;
  // The limit counts runs, not extents, so many joined runs can end the answer with room left in
  // the array.
  for (uint32_t looked = 0; offset < end && looked < kMaxRunsPerCall; ++looked) {
    chain_run run;
    run_at(&h, offset / kSector, zeros, run);
    const uint64_t run_end = std::min(run.end * kSector, end);
    diskimage_extent *last = stored > 0 ? &extents[stored - 1] : nullptr;
    if (last != nullptr && last->flags == run.flags && last->image == run.image) {
      last->length += run_end - offset;
    } else {
      // A full array stops the walk only when a new extent is needed; matching runs still lengthen
      // the last one.
      if (stored == max) break;
      extents[stored++] = diskimage_extent{offset, run_end - offset, run.flags, run.image};
    }
    offset = run_end;
  }
  return DISKIMAGE_ERR_NONE;
}

}  // namespace

extern "C" uint32_t diskimage_block_status(diskimage_handle *handle, uint64_t offset,
                                           uint64_t length, uint32_t options,
                                           diskimage_extent *extents, uint32_t max) {
  return runs_call(handle, length, options, extents, max, [&](diskimage_handle &h, uint32_t &stored) {
    return status_runs(h, offset, length, options, extents, max, stored);
  });
}
