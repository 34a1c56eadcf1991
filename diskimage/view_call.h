// The opening every call of the disk view shares: check the handle, lock
// it and its chain, run, record the outcome.
//
// With the open list held shared for the whole call (so that no image of
// the chain closes meanwhile), a handle that is not live, or arguments the
// caller found wrong, are BAD_ARGUMENT.  `prepare` then runs with only the
// list held (a write deflates its whole blocks there, before it takes the
// handle).  A read's body runs with the handle's lock and its ancestors'
// shared; a write's with the handle's store_mutex alone (handle.h): it
// reads the chain behind it under an ancestors_shared of its own and
// publishes what it stores.  The body returns the call's code; running out
// of memory inside it is NO_MEMORY.  The code is the calling thread's last
// error.
#ifndef DISKIMAGE_VIEW_CALL_H
#define DISKIMAGE_VIEW_CALL_H

#include <mutex>
#include <new>
#include <shared_mutex>

#include "diskimage/chain_read.h"
#include "diskimage/handle.h"
#include "diskimage/journal.h"
#include "diskimage/library_state.h"

namespace diskimage {

enum class view_mode { read, write };

inline void no_preparation() {}

template <typename Body, typename Prepare = void (*)()>
diskimage_error view_call(diskimage_handle *handle, bool valid, view_mode mode, Body &&body,
                          Prepare &&prepare = no_preparation) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle) || !valid) return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  diskimage_error rc;
  try {
    prepare();
    if (mode == view_mode::write) {
      wait_for_journal_room(*handle);
      std::lock_guard<std::mutex> store(handle->store_mutex);
      rc = body(*handle);
    } else {
      std::shared_lock<rw_lock> reader(handle->lock);
      ancestors_shared chain(handle);
      rc = body(*handle);
    }
  } catch (const std::bad_alloc &) {
    rc = DISKIMAGE_ERR_NO_MEMORY;
  }
  return set_last_error(rc);
}

// The opening of the calls that describe the disk in runs
// (diskimage_block_status(), diskimage_block_runs()): up to `max` runs into
// `runs`; `describe(h, stored)` fills them.  A length or a max of 0 asks
// for nothing.  Returns the runs stored, 0 on failure.
template <typename Run, typename Describe>
uint32_t runs_call(diskimage_handle *handle, uint64_t length, uint32_t options, Run *runs, uint32_t max,
                   Describe &&describe) {
  set_last_error(DISKIMAGE_ERR_NONE);
  const bool valid = (runs != nullptr || max == 0) && (options & ~DISKIMAGE_STATUS_MAP_ONLY) == 0;
  uint32_t stored = 0;
  const diskimage_error rc = view_call(handle, valid, view_mode::read, [&](diskimage_handle &h) {
    if (length == 0 || max == 0) return DISKIMAGE_ERR_NONE;
    return describe(h, stored);
  });
  return rc == DISKIMAGE_ERR_NONE ? stored : 0;
}

}  // namespace diskimage

#endif
