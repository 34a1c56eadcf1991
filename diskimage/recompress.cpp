// Recompression of a handle's fast blocks (recompress.h).
#include "diskimage/recompress.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "diskimage/block_store.h"
#include "diskimage/journal.h"
#include "diskimage/whole_block_forms.h"
#include "diskimage/write_form.h"
#include "diskimage/write_workers.h"

namespace diskimage {
namespace {

// One fast block of a slice.
struct candidate {
  uint32_t block = 0;
  block_map_entry entry;  // as read
  bool still_raw = false;  // the entry was a raw form, so `raw` holds the block
  block_form form;         // its form at the level, once deflated
  diskimage_error rc = DISKIMAGE_ERR_NONE;
};

// Slices of recompression (scope `all`) between two flushes.
constexpr uint64_t kSlicesPerFlush = 32;

bool same_entry(const block_map_entry &a, const block_map_entry &b) {
  return a.offset == b.offset && a.length == b.length;
}

class slice {
 public:
  explicit slice(diskimage_handle &h) : h_(h), bytes_(h.block_bytes()) {}

  // Picks the slice's blocks and reads them, holding h's store_mutex.
  diskimage_error read() {
    std::lock_guard<std::mutex> store(h_.store_mutex);
    const fast_block_set &fast = h_.fast_blocks;
    stores_ = fast.stores();
    choice_ = h_.write_deflate;
    const size_t max = std::max<uint64_t>(1, kSliceBytes / bytes_);
    uint32_t b = fast.next(fast.cursor);
    if (b == fast_block_set::kNone) b = fast.next(0);
    while (b != fast_block_set::kNone && picked_.size() < max) {
      candidate c;
      c.block = b;
      c.entry = h_.map[b];
      picked_.push_back(c);
      b = fast.next(b + 1);
    }
    next_cursor_ = b == fast_block_set::kNone ? 0 : b;
    raw_ = std::make_unique_for_overwrite<uint8_t[]>(picked_.size() * bytes_);
    for (size_t i = 0; i < picked_.size(); ++i) {
      candidate &c = picked_[i];
      c.still_raw = c.entry.present() && stored_raw(h_.header.block_size, c.entry.length);
      if (!c.still_raw) continue;  // stored since in another form
      if (diskimage_error rc = load_block(h_, c.block, raw_block(i)); rc) return rc;
    }
    return DISKIMAGE_ERR_NONE;
  }

  // Deflates the blocks read, on the library's workers, holding no lock.
  void deflate() {
    out_ = std::make_unique_for_overwrite<uint8_t[]>(picked_.size() * bytes_);
    const std::vector<uint8_t> &zero = zero_form(h_);
    run_parallel(picked_.size(), [&](size_t i) {
      candidate &c = picked_[i];
      if (!c.still_raw) return;
      c.rc = encode_block(choice_, zero, raw_block(i),
                          std::span<uint8_t>(out_.get() + i * bytes_, bytes_), c.form);
    });
  }

  // Stores the deflated forms of the blocks still as read, under h's
  // store_mutex; `progressed` says whether any block left the fast set.
  diskimage_error store(bool &progressed) {
    std::lock_guard<std::mutex> store(h_.store_mutex);
    fast_block_set &fast = h_.fast_blocks;
    const bool no_store_since = fast.stores() == stores_;
    std::vector<block_store_item> items;
    items.reserve(picked_.size());
    diskimage_error failed = DISKIMAGE_ERR_NONE;
    progressed = false;
    for (size_t i = 0; i < picked_.size(); ++i) {
      candidate &c = picked_[i];
      // Written since (in the level form, or moved or rewritten): a later
      // slice sees it again if it is still fast.
      if (!fast.contains(c.block) || !same_entry(h_.map[c.block], c.entry)) continue;
      if (!c.still_raw || (!c.form.zero && c.form.length == 0 && c.rc == DISKIMAGE_ERR_NONE)) {
        fast.set(c.block, false);  // not raw any more, or raw is its form at the level
        progressed = true;
        continue;
      }
      if (c.rc != DISKIMAGE_ERR_NONE) {
        if (failed == DISKIMAGE_ERR_NONE) failed = c.rc;
        continue;
      }
      if (!no_store_since) {
        // The same entry may hold other bytes after a flush freed them and
        // a write reused them: compare.
        bool same = false;
        if (diskimage_error rc = still_holds(i, same); rc) return rc;
        if (!same) continue;
      }
      const std::span<const uint8_t> form =
          c.form.zero ? std::span<const uint8_t>(zero_form(h_)) : std::span<const uint8_t>(c.form.data, c.form.length);
      items.push_back(block_store_item{c.block, form});
    }
    size_t stored = 0;
    const diskimage_error rc = items.empty() ? DISKIMAGE_ERR_NONE : journal_store_blocks(h_, items, stored);
    for (size_t k = 0; k < stored; ++k) fast.set(items[k].index, false);
    progressed = progressed || stored > 0;
    fast.cursor = next_cursor_;
    return rc != DISKIMAGE_ERR_NONE ? rc : failed;
  }

 private:
  std::span<uint8_t> raw_block(size_t i) { return std::span<uint8_t>(raw_.get() + i * bytes_, bytes_); }

  // Whether candidate i's block still holds the bytes read.  store_mutex held.
  diskimage_error still_holds(size_t i, bool &same) {
    std::vector<uint8_t> now(bytes_);
    if (diskimage_error rc = load_block(h_, picked_[i].block, now); rc) return rc;
    same = std::memcmp(now.data(), raw_block(i).data(), bytes_) == 0;
    return DISKIMAGE_ERR_NONE;
  }

  diskimage_handle &h_;
  const uint32_t bytes_;
  uint64_t stores_ = 0;
  compressor_choice choice_;
  std::vector<candidate> picked_;
  uint32_t next_cursor_ = 0;
  std::unique_ptr<uint8_t[]> raw_;  // the picked blocks, in order
  std::unique_ptr<uint8_t[]> out_;  // room for their deflated forms
};

diskimage_error one_slice(diskimage_handle &h, bool &progressed) {
  slice s(h);
  if (diskimage_error rc = s.read(); rc) return rc;
  s.deflate();
  return s.store(progressed);
}

// Whether h has fast blocks and a slice is due now (scope `slice`).
bool slice_due(diskimage_handle &h, recompress_scope scope) {
  const uint32_t count = h.fast_blocks.count();
  if (count == 0) return false;
  if (scope == recompress_scope::all) return true;
  return count >= kFastBacklogBytes / h.block_bytes() ||
         h.pace.quiet_for(kQuietTime, write_pace::clock::now());
}

}  // namespace

diskimage_error recompress_fast_blocks(diskimage_handle &h, recompress_scope scope, bool &more) {
  more = false;
  if (!h.writable || h.header.compression != DISKIMAGE_COMPRESSION_ZLIB) return DISKIMAGE_ERR_NONE;
  try {
    uint64_t slices = 0;
    while (slice_due(h, scope)) {
      bool progressed = false;
      if (diskimage_error rc = one_slice(h, progressed); rc) return rc;
      if (scope == recompress_scope::slice) {
        more = slice_due(h, scope);
        return DISKIMAGE_ERR_NONE;
      }
      // Nothing changed: another thread is writing the same blocks, and
      // they are no longer this call's to finish.
      if (!progressed) return DISKIMAGE_ERR_NONE;
      // The raw forms replaced are free for the next slices once the
      // journal holding their replacements is flushed.
      if (++slices % kSlicesPerFlush == 0) {
        std::lock_guard<std::mutex> flushing(h.checkpoint_mutex);
        std::lock_guard<std::mutex> store(h.store_mutex);
        if (diskimage_error rc = flush_journal(h); rc) return rc;
      }
    }
  } catch (const std::bad_alloc &) {
    return DISKIMAGE_ERR_NO_MEMORY;
  }
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage
