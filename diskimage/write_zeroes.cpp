// Zeroing a range of the disk, block by block of the handle's image: a
// block is written with zeros, or (punching) left alone when it reads as
// zeros already, made absent where the chain behind it reads as zeros, or
// stored as the all-zero block's form.
#include <algorithm>
#include <vector>

#include "diskimage/block_cache.h"
#include "diskimage/byte_access.h"
#include "diskimage/chain_read.h"
#include "diskimage/disk_view.h"
#include "diskimage/journal.h"
#include "diskimage/library_state.h"
#include "diskimage/view_call.h"

using namespace diskimage;

namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;

// True when every sector of [first, end) reads as zeros through the chain
// from `h` on (a null h: none there, so nothing does unless `complete`).
bool reads_zero(diskimage_handle *h, uint64_t first, uint64_t end, zero_judge &judge) {
  for (uint64_t s = first; s < end;) {
    chain_run run;
    run_at(h, s, &judge, run);
    if ((run.flags & DISKIMAGE_EXTENT_ZERO) == 0) return false;
    s = run.end;
  }
  return true;
}

// Whether block b of h may be absent: what the chain behind h shows there
// reads as zeros.
bool may_be_absent(diskimage_handle &h, uint32_t b, zero_judge &judge) {
  if (h.parent == nullptr) return (h.header.flags & DISKIMAGE_FLAG_HAS_PARENT) == 0;
  const uint64_t per_block = h.header.block_size;
  return reads_zero(h.parent, b * per_block, (b + 1) * per_block, judge);
}

uint64_t zero_locked(diskimage_handle &h, uint64_t count, uint64_t offset, bool punch,
                     diskimage_error &rc) {
  const uint64_t block_bytes = h.block_bytes();
  const std::vector<uint8_t> zeros(block_bytes, 0);
  zero_judge judge;
  const uint64_t end = offset + count;
  uint64_t at = offset;
  rc = DISKIMAGE_ERR_NONE;
  while (at < end) {
    const auto b = static_cast<uint32_t>(at / block_bytes);
    const uint64_t block_start = uint64_t{b} * block_bytes;
    const uint64_t piece_end = std::min(end, block_start + block_bytes);
    const bool whole = at == block_start && piece_end == block_start + block_bytes;
    bool zero_already = false, absent_ok = false;
    if (punch) {
      // The chain behind the handle held shared to look, and let go
      // before anything is stored (handle.h).
      ancestors_shared chain(&h);
      zero_already = reads_zero(&h, at / kSector, (piece_end + kSector - 1) / kSector, judge);
      absent_ok = !zero_already && whole && h.map[b].present() && may_be_absent(h, b, judge);
    }
    if (zero_already) {
      at = piece_end;
      continue;
    }
    if (absent_ok) {
      if (rc = journal_store(h, b, {}); rc) return at - offset;
      h.cache->erase(b);
      h.fast_blocks.note_store(b, false);
    } else {
      const uint64_t n = piece_end - at;
      if (write_bytes_locked(h, zeros.data(), n, at, rc) != n) return at - offset;
    }
    judge.forget();  // the store may have reused bytes the window holds
    at = piece_end;
  }
  return count;
}

}  // namespace

extern "C" uint64_t diskimage_pwrite_zeroes(diskimage_handle *handle, uint64_t count,
                                            uint64_t offset, uint32_t flags) {
  set_last_error(DISKIMAGE_ERR_NONE);
  uint64_t done = 0;
  view_call(handle, (flags & ~DISKIMAGE_ZERO_PUNCH) == 0, view_mode::write, [&](diskimage_handle &h) {
    if (count == 0) return DISKIMAGE_ERR_NONE;
    diskimage_error rc = check_write(h, offset, count);
    if (rc == DISKIMAGE_ERR_NONE) done = zero_locked(h, count, offset, (flags & DISKIMAGE_ZERO_PUNCH) != 0, rc);
    return rc;
  });
  return done;
}
