// diskimage_maintain(): the work a writable handle leaves for a host's
// thread of its own.
#include <shared_mutex>

#include "diskimage/handle.h"
#include "diskimage/library_state.h"

using namespace diskimage;

extern "C" diskimage_error diskimage_maintain(diskimage_handle *handle, int *more) {
  if (more != nullptr) *more = 0;
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  return set_last_error(DISKIMAGE_ERR_NONE);
}
