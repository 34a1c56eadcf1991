// Block runs: the disk block by block, with each block's holder and stored
// form, from the chain's block maps.
#include <algorithm>
#include <vector>

#include "diskimage/block_store.h"
#include "diskimage/chain_read.h"
#include "diskimage/disk_view.h"
#include "diskimage/library_state.h"
#include "diskimage/view_call.h"

using namespace diskimage;

namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;
// Runs one call looks at before it answers, so that no call holds the
// chain for long.
constexpr uint32_t kMaxRunsPerCall = 1u << 20;

// The member `image` of the chain from `h` (0 is h); the caller found it
// holding a run.
diskimage_handle &member(diskimage_handle &h, int32_t image) {
  diskimage_handle *m = &h;
  for (int32_t k = 0; k < image; ++k) m = m->parent;
  return *m;
}

// Judges the form of the stored blocks the runs name, once per block: a
// deflated form by the zero judge, a raw block by its bytes.
class form_judge {
 public:
  explicit form_judge(bool read) : read_(read) {}

  diskimage_error form(diskimage_handle &h, uint32_t block, bool deflated, uint32_t &out) {
    if (&h == last_image_ && block == last_block_) {
      out = last_form_;
      return DISKIMAGE_ERR_NONE;
    }
    out = deflated ? DISKIMAGE_FORM_DEFLATED : DISKIMAGE_FORM_RAW;
    if (read_ && deflated && zeros_.is_zero(h, block)) out = DISKIMAGE_FORM_ZERO;
    if (read_ && !deflated) {
      data_.resize(h.block_bytes());
      if (diskimage_error rc = load_block(h, block, data_); rc) return rc;
      if (std::all_of(data_.begin(), data_.end(), [](uint8_t b) { return b == 0; }))
        out = DISKIMAGE_FORM_ZERO;
    }
    last_image_ = &h;
    last_block_ = block;
    last_form_ = out;
    return DISKIMAGE_ERR_NONE;
  }

 private:
  bool read_;
  zero_judge zeros_;
  std::vector<uint8_t> data_;
  const diskimage_handle *last_image_ = nullptr;
  uint32_t last_block_ = 0;
  uint32_t last_form_ = 0;
};

// The run at byte `at` (below `end`), its holder's block named.
diskimage_error run_here(diskimage_handle &h, uint64_t at, uint64_t end, form_judge &judge,
                         diskimage_block_run &out) {
  chain_run run;
  run_at(&h, at / kSector, nullptr, run);
  out = diskimage_block_run{};
  out.offset = at;
  out.length = std::min(run.end * kSector, end) - at;
  out.image = run.image;
  out.flags = run.flags & ~DISKIMAGE_EXTENT_ZERO;
  if (run.image < 0) {
    out.flags = run.flags;
    out.block = static_cast<uint32_t>(at / kSector / h.header.block_size);
    out.form = DISKIMAGE_FORM_ABSENT;
    return DISKIMAGE_ERR_NONE;
  }
  diskimage_handle &holder = member(h, run.image);
  out.block = static_cast<uint32_t>(at / kSector / holder.header.block_size);
  out.stored_offset = holder.map[out.block].offset;
  out.stored_length = holder.map[out.block].length;
  const bool deflated = (run.flags & DISKIMAGE_EXTENT_DEFLATED) != 0;
  if (diskimage_error rc = judge.form(holder, out.block, deflated, out.form); rc) return rc;
  if (out.form == DISKIMAGE_FORM_ZERO) out.flags |= DISKIMAGE_EXTENT_ZERO;
  return DISKIMAGE_ERR_NONE;
}

diskimage_error block_runs_locked(diskimage_handle &h, uint64_t offset, uint64_t length,
                                  uint32_t options, diskimage_block_run *runs, uint32_t max,
                                  uint32_t &stored) {
  const uint64_t size = disk_sectors(h) * kSector;
  if (offset >= size) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  const uint64_t end = offset + std::min(length, size - offset);
  form_judge judge((options & DISKIMAGE_STATUS_MAP_ONLY) == 0);
  stored = 0;
  for (uint32_t looked = 0; offset < end && looked < kMaxRunsPerCall; ++looked) {
    diskimage_block_run run;
    if (diskimage_error rc = run_here(h, offset, end, judge, run); rc) {
      if (stored > 0) break;  // the runs so far are answer enough
      return rc;
    }
    // Pieces of one block of one holder are one run, however the images
    // above the holder cut it; holes are not joined.
    diskimage_block_run *last = stored > 0 ? &runs[stored - 1] : nullptr;
    if (last != nullptr && run.image >= 0 && last->image == run.image && last->block == run.block) {
      last->length += run.length;
    } else {
      if (stored == max) break;
      runs[stored++] = run;
    }
    offset += run.length;
  }
  return DISKIMAGE_ERR_NONE;
}

}  // namespace

extern "C" uint32_t diskimage_block_runs(diskimage_handle *handle, uint64_t offset,
                                         uint64_t length, uint32_t options,
                                         diskimage_block_run *runs, uint32_t max) {
  return runs_call(handle, length, options, runs, max, [&](diskimage_handle &h, uint32_t &stored) {
    return block_runs_locked(h, offset, length, options, runs, max, stored);
  });
}
