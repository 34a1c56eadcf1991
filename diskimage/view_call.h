// The opening every call of the disk view shares: check the handle, lock
// it and its chain, run, record the outcome.
//
// With the open list held shared for the whole call (so that no image of
// the chain closes meanwhile), a handle that is not live, or arguments the
// caller found wrong, are BAD_ARGUMENT.  `prepare` then runs with only the
// list held (a write deflates its whole blocks there, before it takes the
// handle).  The body runs with the handle's lock, shared to read and
// exclusive to write, and its ancestors' shared, and returns the call's
// code; running out of memory inside it is NO_MEMORY.  The code is the
// calling thread's last error.
#ifndef DISKIMAGE_VIEW_CALL_H
#define DISKIMAGE_VIEW_CALL_H

#include <mutex>
#include <new>
#include <shared_mutex>

#include "diskimage/chain_read.h"
#include "diskimage/handle.h"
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
    std::unique_lock<rw_lock> writer(handle->lock, std::defer_lock);
    std::shared_lock<rw_lock> reader(handle->lock, std::defer_lock);
    if (mode == view_mode::write)
      writer.lock();
    else
      reader.lock();
    ancestors_shared chain(handle);
    rc = body(*handle);
  } catch (const std::bad_alloc &) {
    rc = DISKIMAGE_ERR_NO_MEMORY;
  }
  return set_last_error(rc);
}

}  // namespace diskimage

#endif
