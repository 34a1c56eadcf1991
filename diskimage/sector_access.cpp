// Sector reads through the parent chain.
//
// A call works block by block: each run of sectors that lies in one block of
// every image the run passes through is read with one look-up of that block
// (from the block cache, or loaded once).
#include <mutex>
#include <new>
#include <shared_mutex>

#include "diskimage/chain_read.h"
#include "diskimage/handle.h"
#include "diskimage/library_state.h"
#include "diskimage/sector_transfer.h"

using namespace diskimage;

extern "C" uint32_t diskimage_read(diskimage_handle *handle, uint32_t first, uint32_t count,
                                   void *buffer) {
  if (count == 0) return 0;
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) {
    set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
    return 0;
  }
  std::shared_lock reader(handle->lock);
  ancestors_shared chain(handle);
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint32_t k = 0; k < count;) {
    set_last_error(DISKIMAGE_ERR_NONE);
    uint32_t n = 0;
    diskimage_error rc = check_transfer(buffer, first, k);
    if (rc == DISKIMAGE_ERR_NONE) {
      try {
        rc = read_run(handle, first + k, count - k, out + size_t{k} * DISKIMAGE_SECTOR_SIZE, n);
      } catch (const std::bad_alloc &) {
        rc = DISKIMAGE_ERR_NO_MEMORY;
      }
    }
    if (rc != DISKIMAGE_ERR_NONE) {
      set_last_error(rc);
      return k;
    }
    k += n;
  }
  return count;
}
