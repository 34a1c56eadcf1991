// The choice of a write's form (write_form.h) and diskimage_set_write_form().
#include "diskimage/write_form.h"

#include <shared_mutex>

#include "diskimage/library_state.h"

namespace diskimage {

bool write_goes_fast(diskimage_handle &h, uint64_t bytes) {
  const auto now = write_pace::clock::now();
  h.pace.note_written(bytes, now);
  if (h.fast_blocks.count() >= kFastBacklogBytes / h.block_bytes()) return false;
  switch (h.write_form) {
    case DISKIMAGE_WRITE_FORM_FAST: return true;
    case DISKIMAGE_WRITE_FORM_AUTO: return h.pace.compressor_busy(now);
    default: return false;
  }
}

}  // namespace diskimage

using namespace diskimage;

extern "C" diskimage_error diskimage_set_write_form(diskimage_handle *handle, uint32_t form) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle) || form > DISKIMAGE_WRITE_FORM_AUTO) return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  std::unique_lock writer(handle->lock);
  handle->write_form = form;
  return set_last_error(DISKIMAGE_ERR_NONE);
}
