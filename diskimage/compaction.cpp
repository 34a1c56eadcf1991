// Compaction of a writable image (compaction.h): the plan of a pass, the
// moves, and the cut.
#include "diskimage/compaction.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "diskimage/block_store.h"
#include "diskimage/file_io.h"
#include "diskimage/journal.h"
#include "diskimage/library_state.h"

namespace diskimage {
namespace {

// A pass moves blocks when that shortens the file by this part of it or more.
constexpr uint64_t kWorthDivisor = 64;
// Stored bytes and blocks read and handed to the journal at once.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;
constexpr size_t kBatchBlocks = 1024;
// Stored bytes a maintenance slice moves while it holds store_mutex.
constexpr uint64_t kSliceBytes = uint64_t{4} << 20;
// Maintenance starts a pass once no block was stored for this long.
constexpr std::chrono::milliseconds kQuiet{1000};
// Passes after one pause of the writes, at most: a pass that moved blocks
// is followed by another, for the bytes its own journal took.
constexpr int kPasses = 3;

bool same_entry(block_map_entry a, block_map_entry b) {
  return a.offset == b.offset && a.length == b.length;
}

// The journal's entries in the map, and every byte they left dead free: a
// flush, then the sync of a second that makes the first one's anchor
// durable (free_space.h).
diskimage_error settle(diskimage_handle &h) {
  if (diskimage_error rc = flush_journal(h); rc) return rc;
  return flush_journal(h);
}

// The free regions below the pass's boundary, as its places: those that
// hold one of its forms at least.
void find_places(const free_space &space, compaction_pass &pass) {
  pass.places.clear();
  uint64_t shortest = UINT64_MAX;
  for (const planned_move &m : pass.moves) shortest = std::min<uint64_t>(shortest, m.entry.length);
  for (const auto &[offset, length] : space.free_regions())
    if (offset < pass.boundary && length >= shortest)
      pass.places.emplace(std::min(length, pass.boundary - offset), offset);
}

// A pass over a settled handle: the blocks stored highest in the file, as
// many as the free bytes below them could hold.
compaction_pass plan_pass(const diskimage_handle &h) {
  // The stored blocks in file order, 16 bytes each (a disk of 2 GiB has
  // half a million): the entry as offset x 2^20 + length, which orders
  // them by offset, and the block.
  struct stored {
    uint64_t key;
    uint32_t block;
    uint64_t offset() const { return key >> 20; }
    uint64_t length() const { return key & ((uint64_t{1} << 20) - 1); }
    uint64_t end() const { return offset() + length(); }
  };
  const auto is_stored = [](const block_map_entry &e) { return e.present() && e.length > 0; };
  std::vector<stored> blocks;
  blocks.reserve(static_cast<size_t>(std::count_if(h.map.begin(), h.map.end(), is_stored)));
  for (uint32_t b = 0; b < h.map.size(); ++b) {
    const block_map_entry e = h.map[b];
    if (is_stored(e)) blocks.push_back({uint64_t{e.offset} << 20 | e.length, b});
  }
  std::sort(blocks.begin(), blocks.end(), [](const stored &a, const stored &b) { return a.key < b.key; });
  // Free regions smaller than every stored form (what is left of a hole
  // that took a form, a record's bytes between two forms) hold nothing.
  uint64_t smallest = UINT64_MAX, highest = 0;
  for (const stored &b : blocks) {
    smallest = std::min(smallest, b.length());
    highest = std::max(highest, b.end());
  }
  std::vector<file_region> free = h.space->free_regions();
  std::erase_if(free, [smallest](const file_region &r) { return r.second < smallest; });
  uint64_t free_below = 0;
  for (const file_region &r : free) free_below += r.second;
  size_t f = free.size();  // free[0..f) lie below the block looked at
  uint64_t moved = 0;
  size_t first_moved = blocks.size();
  for (size_t i = blocks.size(); i-- > 0;) {
    while (f > 0 && free[f - 1].first >= blocks[i].offset()) free_below -= free[--f].second;
    if (moved + blocks[i].length() > free_below) break;
    moved += blocks[i].length();
    first_moved = i;
  }
  free = std::vector<file_region>();
  compaction_pass pass;
  if (first_moved == blocks.size()) return pass;
  // Where the data ends once they moved: after the highest end among the
  // blocks that stay (a hostile map may let entries overlap).
  uint64_t after = first_moved > 0 ? 0 : data_start(h.header);
  for (size_t i = 0; i < first_moved; ++i) after = std::max(after, blocks[i].end());
  pass.gain = highest > after ? highest - after : 0;
  pass.boundary = blocks[first_moved].offset();
  pass.moves.reserve(blocks.size() - first_moved);
  for (size_t i = blocks.size(); i-- > first_moved;)
    pass.moves.push_back({blocks[i].block, h.map[blocks[i].block]});
  blocks = std::vector<stored>();
  find_places(*h.space, pass);
  return pass;
}

// A pass is worth its moves when it shortens the file by a fair part.
bool worth_moving(const diskimage_handle &h, const compaction_pass &pass) {
  return pass.gain > 0 && pass.gain >= h.space->end() / kWorthDivisor;
}

// The smallest of the pass's places that holds `length` bytes, taken from
// free space.  The journal takes regions of free space too (for its
// records): a place it took part of sends the pass back to free space for
// its places.
std::optional<uint64_t> take_place(free_space &space, compaction_pass &pass, uint32_t length) {
  for (bool fresh = false;; fresh = true) {
    const auto it = pass.places.lower_bound({length, 0});
    if (it == pass.places.end()) return std::nullopt;
    const auto [size, offset] = *it;
    pass.places.erase(it);
    if (space.take_at(offset, length)) {
      if (size > length) pass.places.emplace(size - length, offset + length);
      return offset;
    }
    if (fresh) return std::nullopt;  // cannot happen: the places were just found
    find_places(space, pass);
  }
}

// One batch of moves, their forms read into one buffer.
struct batch_move {
  uint32_t block;
  uint64_t place;
  size_t at;  // in the batch's bytes
  uint32_t length;
};

diskimage_error store_batch(diskimage_handle &h, std::vector<batch_move> &batch,
                            const std::vector<uint8_t> &bytes) {
  // The caller holds checkpoint_mutex: a journal that the batch would fill
  // is flushed here, before the store that would try to flush it.
  if (!journal_takes(h, bytes.size(), static_cast<uint32_t>(batch.size()))) {
    if (diskimage_error rc = flush_journal(h); rc) {
      for (const batch_move &m : batch) h.space->give_back(m.place, m.length);
      batch.clear();
      return rc;
    }
  }
  std::vector<block_store_item> items;
  items.reserve(batch.size());
  for (const batch_move &m : batch)
    items.push_back({m.block, std::span<const uint8_t>(bytes.data() + m.at, m.length), m.place});
  size_t stored = 0;
  const diskimage_error rc = journal_store_blocks(h, items, stored);
  for (size_t k = stored; k < batch.size(); ++k) h.space->give_back(batch[k].place, batch[k].length);
  batch.clear();
  return rc;
}

// Moves the pass's blocks from `next` on, up to `budget` stored bytes,
// each into the smallest of its places that holds it.  A block that a
// write moved since the plan is left where it is; one that no place holds
// ends the pass (`next` is then past the last), since the data cannot end
// below it anyway.
diskimage_error move_blocks(diskimage_handle &h, compaction_pass &pass, uint64_t budget) {
  std::vector<batch_move> batch;
  std::vector<uint8_t> bytes;
  uint64_t done = 0;
  while (pass.next < pass.moves.size() && done < budget) {
    const planned_move &m = pass.moves[pass.next];
    const block_map_entry e = h.map[m.block];
    if (!same_entry(e, m.entry)) {
      ++pass.next;
      continue;
    }
    const std::optional<uint64_t> place = take_place(*h.space, pass, e.length);
    if (!place) {
      pass.next = pass.moves.size();
      break;
    }
    const size_t at = bytes.size();
    bytes.resize(at + e.length);
    if (diskimage_error rc = read_exact(h.file.get(), e.offset, e.length, bytes.data() + at); rc) {
      h.space->give_back(*place, e.length);
      bytes.resize(at);
      if (diskimage_error stored = store_batch(h, batch, bytes); stored) return stored;
      return rc;
    }
    batch.push_back({m.block, *place, at, static_cast<uint32_t>(e.length)});
    done += e.length;
    ++pass.next;
    if (bytes.size() >= kBatchBytes || batch.size() >= kBatchBlocks) {
      if (diskimage_error rc = store_batch(h, batch, bytes); rc) return rc;
      bytes.clear();
    }
  }
  return batch.empty() ? DISKIMAGE_ERR_NONE : store_batch(h, batch, bytes);
}

// Ends a pass: the moved blocks' old bytes freed, the empty journal
// started where the data now ends, and the file cut there when it is
// longer.
diskimage_error cut_tail(diskimage_handle &h) {
  if (diskimage_error rc = settle(h); rc) return rc;
  if (diskimage_error rc = journal_restart_lower(h); rc) return rc;
  // The flushes may have pulled the end of the data back (the journal in a
  // free region, the free space that ended the data released).
  const uint64_t end = h.space->end();
  publish(h, [&] { h.end_of_data = end; });
  uint8_t byte = 0;
  if (read_exact(h.file.get(), end, 1, &byte) != DISKIMAGE_ERR_NONE) return DISKIMAGE_ERR_NONE;
  if (diskimage_error rc = truncate_file(h.file.get(), end); rc) return rc;
  return sync_file(h.file.get());
}

bool can_compact(const diskimage_handle &h) {
  return h.writable && h.space != nullptr && file_truncate_op() != nullptr;
}

}  // namespace

diskimage_error compact(diskimage_handle &h) {
  if (!can_compact(h)) return DISKIMAGE_ERR_NONE;
  try {
    if (diskimage_error rc = settle(h); rc) return rc;
    for (int pass = 0; pass < kPasses; ++pass) {
      compaction_pass plan = plan_pass(h);
      if (!worth_moving(h, plan)) break;
      if (diskimage_error rc = move_blocks(h, plan, UINT64_MAX); rc) return rc;
      if (diskimage_error rc = cut_tail(h); rc) return rc;
    }
    return cut_tail(h);
  } catch (const std::bad_alloc &) {
    return DISKIMAGE_ERR_NO_MEMORY;
  }
}

diskimage_error compaction_slice(diskimage_handle &h, bool &more) {
  more = false;
  std::lock_guard<std::mutex> flushing(h.checkpoint_mutex);
  std::lock_guard<std::mutex> store(h.store_mutex);
  if (!can_compact(h)) return DISKIMAGE_ERR_NONE;
  compaction_state &c = h.compaction;
  if (h.journal.last_store != c.seen_store) {
    // A write since the last slice: the pass, if any, is over.
    c.seen_store = h.journal.last_store;
    c.pass = compaction_pass{};
    c.planned = false;
    c.passes = 0;
    c.done = false;
  }
  if (c.done || std::chrono::steady_clock::now() - h.journal.last_store < kQuiet) return DISKIMAGE_ERR_NONE;
  diskimage_error rc = DISKIMAGE_ERR_NONE;
  try {
    if (!c.planned) {
      // A pass starts: planned in this slice, moved in the next ones.
      if (c.passes == 0) rc = settle(h);
      if (rc == DISKIMAGE_ERR_NONE) {
        c.pass = plan_pass(h);
        if (c.passes >= kPasses || !worth_moving(h, c.pass)) c.pass = compaction_pass{};
        c.planned = true;
      }
    } else {
      rc = move_blocks(h, c.pass, kSliceBytes);
    }
    if (rc == DISKIMAGE_ERR_NONE && c.planned && c.pass.next >= c.pass.moves.size()) {
      // The pass ends with its cut; one that moved something is followed
      // by another, for the space its own journal took.
      const bool moved = !c.pass.moves.empty();
      rc = cut_tail(h);
      c.pass = compaction_pass{};
      c.planned = false;
      ++c.passes;
      c.done = rc == DISKIMAGE_ERR_NONE && !moved;
      more = rc == DISKIMAGE_ERR_NONE && moved;
    } else {
      more = c.planned;
    }
  } catch (const std::bad_alloc &) {
    rc = DISKIMAGE_ERR_NO_MEMORY;
  }
  if (rc != DISKIMAGE_ERR_NONE) {
    // Tried again from the start at a later slice.
    c.pass = compaction_pass{};
    c.planned = false;
    c.passes = 0;
    more = false;
  }
  // The slice's own stores are no write of a client's.
  c.seen_store = h.journal.last_store;
  return rc;
}

}  // namespace diskimage
