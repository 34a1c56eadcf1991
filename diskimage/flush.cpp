// diskimage_flush(): the public face of the journal's flush.
#include <mutex>
#include <shared_mutex>

#include "diskimage/handle.h"
#include "diskimage/journal.h"
#include "diskimage/library_state.h"

using namespace diskimage;

// Checks the handle under the shared list lock before touching the handle's own lock, then flushes
// while holding both, passing either outcome through set_last_error.
extern "C" diskimage_error diskimage_flush(diskimage_handle *handle) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  std::unique_lock writer(handle->lock);
  return set_last_error(flush_journal(*handle));
}
