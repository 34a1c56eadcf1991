// diskimage_flush(): the journal's records made durable.
//
// A flush needs the records of every write that returned before it on
// stable storage; replay finds them.  On a handle that a host maintains
// (diskimage_maintain()) that is all a flush does: it holds none of the
// handle's locks, writes and reads go on while it waits, and flushes that
// arrive together share one sync (group_sync.h); the journal's entries
// move into the map in place beside the writes (journal.h,
// checkpoint_journal()).  On any other handle a flush also moves them,
// holding the handle's store side (readers go on meanwhile), so that the map in place is current when it
// returns, as readers that know nothing of the journal expect.
#include <mutex>
#include <shared_mutex>

#include "diskimage/handle.h"
#include "diskimage/journal.h"
#include "diskimage/library_state.h"

using namespace diskimage;

extern "C" diskimage_error diskimage_flush(diskimage_handle *handle) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  if (!handle->writable) return set_last_error(DISKIMAGE_ERR_NONE);
  if (handle->maintained.load(std::memory_order_relaxed)) {
    const uint64_t ticket = handle->sync.enter();
    return set_last_error(handle->sync.wait(ticket, handle->file.get()));
  }
  std::lock_guard<std::mutex> flushing(handle->checkpoint_mutex);
  std::lock_guard<std::mutex> store(handle->store_mutex);
  return set_last_error(flush_journal(*handle));
}
