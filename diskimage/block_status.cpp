// Block status: the disk's runs, from the chain's block maps.
#include <algorithm>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "diskimage/byte_access.h"
#include "diskimage/chain_read.h"
#include "diskimage/disk_view.h"
#include "diskimage/library_state.h"

using namespace diskimage;

namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;
// Runs one call looks at before it answers, so that no call holds the
// chain for long.
constexpr uint32_t kMaxRunsPerCall = 1u << 20;

// Fills `extents` with adjoining runs starting at `offset`. They may stop short of the requested
// end, when the array is full or the run limit is reached; a caller continues from the end of the
// last extent.
diskimage_error status_runs(diskimage_handle &h, uint64_t offset, uint64_t length,
                            uint32_t options, diskimage_extent *extents, uint32_t max,
                            uint32_t &stored) {
  const uint64_t size = disk_sectors(h) * kSector;
  if (offset >= size) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  // Clamping the length before adding keeps the sum from wrapping, even for the largest possible
  // length.
  const uint64_t end = offset + std::min(length, size - offset);
  zero_judge judge;
  zero_judge *zeros = (options & DISKIMAGE_STATUS_MAP_ONLY) != 0 ? nullptr : &judge;
  stored = 0;
  for (uint32_t looked = 0; offset < end && looked < kMaxRunsPerCall; ++looked) {
    chain_run run;
    run_at(&h, offset / kSector, zeros, run);
    const uint64_t run_end = std::min(run.end * kSector, end);
    diskimage_extent *last = stored > 0 ? &extents[stored - 1] : nullptr;
    // Neighbouring runs with the same flags and image become one extent, so the count can be lower
    // than the number of runs looked at.
    if (last != nullptr && last->flags == run.flags && last->image == run.image) {
      last->length += run_end - offset;
    } else {
      // Tested only when a new extent is needed: with max 1 and runs A, A, B, both A runs are
      // still merged before the loop stops at B.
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
  set_last_error(DISKIMAGE_ERR_NONE);
  // The list lock comes first, so the handle is known to be live before its own lock is touched;
  // the ancestors are locked last. All are held until return.
  std::shared_lock list(open_list_lock());
  if (!is_live(handle) || (extents == nullptr && max > 0) ||
      (options & ~DISKIMAGE_STATUS_MAP_ONLY) != 0) {
    set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
    return 0;
  }
  // Returns 0 with no error set, without checking the offset. Callers tell this from a failure by
  // the last error.
  if (length == 0 || max == 0) return 0;
  std::shared_lock reader(handle->lock);
  ancestors_shared chain(handle);
  uint32_t stored = 0;
  diskimage_error rc;
  // An allocation failure is turned into an error code here, so that it does not leave a C
  // function as an exception.
  try {
    rc = status_runs(*handle, offset, length, options, extents, max, stored);
  } catch (const std::bad_alloc &) {
    rc = DISKIMAGE_ERR_NO_MEMORY;
  }
  if (rc != DISKIMAGE_ERR_NONE) {
    set_last_error(rc);
    return 0;
  }
  return stored;
}
