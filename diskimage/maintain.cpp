// diskimage_maintain(): the work a writable handle leaves for a host's
// thread of its own.  First, once, the journal begun before the first
// store asks for it (journal.h, begin_journal_beside_writes()).  Then one
// slice: the journal's flush into the map when its
// bound is reached or the handle has stored nothing for a while (so that
// the map in place is current and a restart replays little), done beside
// the writes (journal.h, checkpoint_journal()); and before it, a slice of
// recompression of the blocks its writes stored fast (recompress.h); when
// neither has anything to do, a slice of compaction (compaction.h).
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "diskimage/compaction.h"
#include "diskimage/handle.h"
#include "diskimage/journal.h"
#include "diskimage/library_state.h"
#include "diskimage/recompress.h"

using namespace diskimage;

namespace {

// A journal that no store added to for this long is flushed.
constexpr auto kQuiet = std::chrono::seconds(1);

}  // namespace

extern "C" diskimage_error diskimage_maintain(diskimage_handle *handle, int *more) {
  if (more != nullptr) *more = 0;
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  if (!handle->writable) return set_last_error(DISKIMAGE_ERR_NONE);
  handle->maintained.store(true, std::memory_order_relaxed);
  // A beginning that fails is taken up again by the next call, or by the
  // first store, which reports it.
  if (begin_journal_beside_writes(*handle) != DISKIMAGE_ERR_NONE)
    return set_last_error(DISKIMAGE_ERR_NONE);
  bool recompressing = false;
  if (diskimage_error rc = recompress_fast_blocks(*handle, recompress_scope::slice, recompressing); rc)
    return set_last_error(rc);
  if (more != nullptr && recompressing) *more = 1;
  bool due = false;
  {
    std::lock_guard<std::mutex> store(handle->store_mutex);
    due = journal_flush_due(*handle, kQuiet);
  }
  if (!due) {
    if (recompressing) return set_last_error(DISKIMAGE_ERR_NONE);
    bool compacting = false;
    const diskimage_error rc = compaction_slice(*handle, compacting);
    if (more != nullptr && compacting) *more = 1;
    return set_last_error(rc);
  }
  const diskimage_error rc = checkpoint_journal(*handle, kQuiet);
  if (more != nullptr && rc == DISKIMAGE_ERR_NONE) {
    std::lock_guard<std::mutex> store(handle->store_mutex);
    if (journal_flush_due(*handle, std::chrono::steady_clock::duration::max())) *more = 1;
  }
  return set_last_error(rc);
}
