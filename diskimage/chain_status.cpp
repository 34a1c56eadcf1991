// The state of runs of the disk, from the chain's block maps.
#include <algorithm>
#include <mutex>

#include "diskimage/block_store.h"
#include "diskimage/disk_view.h"
#include "diskimage/file_io.h"

namespace diskimage {
namespace {

// Stored bytes read at once when a call compares many short forms.
constexpr uint32_t kWindowBytes = 64u << 10;
// Zero forms remembered per image besides the library's own: one codec
// and level make one; an image written by several tools may hold a few.
constexpr size_t kMaxSeenForms = 4;

// Only a form much shorter than its block can be the zero block's: that
// deflates to a few bytes per kilobyte.
bool short_form(uint32_t length, uint32_t block_bytes) {
  return uint64_t{length} * 32 <= block_bytes;
}

bool all_zero(const uint8_t *p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

bool same(const std::vector<uint8_t> &form, const uint8_t *bytes, uint32_t length) {
  return form.size() == length && std::equal(form.begin(), form.end(), bytes);
}

}  // namespace

uint64_t disk_sectors(const diskimage_handle &h) {
  const diskimage_header &d = h.header;
  const uint64_t geometry = uint64_t{d.cylinders} * d.heads * d.sectors;
  const uint64_t stored = uint64_t{d.total_blocks} * d.block_size;
  return std::min({geometry, stored, uint64_t{UINT32_MAX} + 1});
}

const uint8_t *zero_judge::stored(diskimage_handle &h, uint64_t offset, uint32_t length) {
  if (owner_ == &h && offset >= start_ && offset - start_ + length <= window_.size())
    return window_.data() + (offset - start_);
  owner_ = nullptr;
  // The window reaches no further than the data, so that its read is whole.
  uint64_t bytes = std::max<uint64_t>(length, kWindowBytes);
  if (h.end_of_data > offset) bytes = std::max<uint64_t>(length, std::min(bytes, h.end_of_data - offset));
  else bytes = length;
  window_.resize(bytes);
  if (read_exact(h.file.get(), offset, static_cast<uint32_t>(bytes), window_.data()) != DISKIMAGE_ERR_NONE) {
    if (bytes == length ||
        read_exact(h.file.get(), offset, length, window_.data()) != DISKIMAGE_ERR_NONE)
      return nullptr;
    window_.resize(length);
  }
  owner_ = &h;
  start_ = offset;
  return window_.data();
}

bool zero_judge::is_zero(diskimage_handle &h, uint32_t block) {
  const block_map_entry e = h.map[block];
  const uint32_t bytes = h.block_bytes();
  if (h.header.compression != DISKIMAGE_COMPRESSION_ZLIB || stored_raw(h.header.block_size, e.length) ||
      !short_form(e.length, bytes))
    return false;
  const uint8_t *form = stored(h, e.offset, e.length);
  if (form == nullptr) return false;
  if (same(zero_form(h), form, e.length)) return true;
  {
    const std::lock_guard<std::mutex> lock(h.zero_forms_seen_mutex);
    for (const std::vector<uint8_t> &seen : h.zero_forms_seen)
      if (same(seen, form, e.length)) return true;
  }
  std::vector<uint8_t> copy(form, form + e.length);
  block_buffer decoded;
  if (cached_block(h, block, decoded) != DISKIMAGE_ERR_NONE || !all_zero(decoded.get(), bytes))
    return false;
  const std::lock_guard<std::mutex> lock(h.zero_forms_seen_mutex);
  if (h.zero_forms_seen.size() < kMaxSeenForms) h.zero_forms_seen.push_back(std::move(copy));
  return true;
}

void run_at(diskimage_handle *h, uint64_t s, zero_judge *judge, chain_run &out) {
  out = chain_run{};
  out.end = UINT64_MAX;
  for (int32_t image = 0;; ++image, h = h->parent) {
    const uint64_t per_block = h->header.block_size;
    const uint64_t b = s / per_block;
    if (b < h->header.total_blocks) {
      out.end = std::min(out.end, (b + 1) * per_block);
      const block_map_entry e = h->map[b];
      if (e.present()) {
        out.image = image;
        if (!stored_raw(h->header.block_size, e.length)) out.flags |= DISKIMAGE_EXTENT_DEFLATED;
        if (judge != nullptr && judge->is_zero(*h, static_cast<uint32_t>(b)))
          out.flags |= DISKIMAGE_EXTENT_ZERO;
        return;
      }
    }
    if (h->parent == nullptr) {
      // In a chain whose last image declares a parent that is not open,
      // the run is held by none of the open images but need not read as
      // zeros: the parent not given may hold it.
      out.flags = DISKIMAGE_EXTENT_HOLE;
      if ((h->header.flags & DISKIMAGE_FLAG_HAS_PARENT) == 0) out.flags |= DISKIMAGE_EXTENT_ZERO;
      return;
    }
  }
}

}  // namespace diskimage
