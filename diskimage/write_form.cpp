// The choice of a write's form (write_form.h) and diskimage_set_write_form().
#include "diskimage/write_form.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "diskimage/library_state.h"

namespace diskimage {

namespace {

// Whether every block that sectors [first, first + count) touch is fast.
bool all_fast(const diskimage_handle &h, uint64_t first, uint64_t count) {
  const uint64_t per_block = h.header.block_size;
  // The clamp keeps a range that runs past the disk's end from asking about blocks beyond the
  // last. With 4096-sector blocks, first 4000 and count 200 end at sector 4199, so blocks 0 and 1
  // are checked. count must not be 0, which write_goes_fast() rules out beforehand.
  const uint64_t last = std::min<uint64_t>((first + count - 1) / per_block, h.header.total_blocks - 1);
  for (uint64_t b = first / per_block; b <= last; ++b)
    if (!h.fast_blocks.contains(static_cast<uint32_t>(b))) return false;
  return true;
}

}  // namespace

bool write_goes_fast(diskimage_handle &h, uint64_t first, uint64_t count) {
  const auto now = write_pace::clock::now();
  h.pace.note_written(count * DISKIMAGE_SECTOR_SIZE, now);
  if (count == 0 || first >= uint64_t{h.header.total_blocks} * h.header.block_size) return false;
  // With 2 MiB blocks the bound is 512 blocks. Rewriting blocks that are all fast already adds
  // none to that count, so such a write may still go on.
  if (h.fast_blocks.count() >= kFastBacklogBytes / h.block_bytes() && !all_fast(h, first, count))
    return false;
  switch (h.write_form) {
    case DISKIMAGE_WRITE_FORM_FAST: return true;
    // Asked only in this case, because each answer given while busy advances the pace's sampling
    // count.
    case DISKIMAGE_WRITE_FORM_AUTO: return h.pace.compressor_busy(now);
    default: return false;
  }
}

}  // namespace diskimage

using namespace diskimage;

extern "C" diskimage_error diskimage_set_write_form(diskimage_handle *handle, uint32_t form) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle) || form > DISKIMAGE_WRITE_FORM_AUTO) return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  std::lock_guard<std::mutex> store(handle->store_mutex);
  publish(*handle, [&] { handle->write_form = form; });
  return set_last_error(DISKIMAGE_ERR_NONE);
}
