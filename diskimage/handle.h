// The open-image record and the open-image list.
//
// A handle owns its file, block map, block cache, its choice of write
// compressor (the compressors themselves are per thread), the zero block's
// stored forms, and once written its free space and journal.  The members are declared in acquisition order,
// so destruction releases them in reverse.
//
// Locking.  The open-image list has a readers-writer lock: every public call
// on a handle holds it shared for its whole run, so the handles it reaches
// (the handle and its parent chain) stay open until it returns; opening and
// closing hold it exclusively to change the list and the parent links.
//
// Each handle has two locks of its own:
//   - `lock`, a readers-writer lock over what readers use: the map,
//     end_of_data, the header's flags, the write form and compressor, the
//     cache's size and the chain links.  Reads hold it shared, so any
//     number of them run at once.
//   - `store_mutex`, held by whoever stores: writes, the journal's flush,
//     recompression, compaction, close.  It alone covers the store side,
//     which readers never touch: journal, space, fast_blocks' changes,
//     compaction.
// What readers use changes only with both held, and then the exclusive
// hold is short: a store writes its forms and records holding
// store_mutex alone, and takes `lock` exclusively only to publish the
// entries that name them (publish()).  So a write keeps readers out only
// while its new entries go in, never across a deflate, a transfer or a
// sync; and since store_mutex is enough to keep everything still, a store
// reads the map without taking `lock`.  Bytes that a published entry
// stopped naming stay held until the journal's flush (free_space.h), and
// any reader that could still use the old entry holds `lock` shared,
// which the publication waited for: no reader ever finds them rewritten.
//
// A call takes its handle's lock before its parent's, its parent's before
// the grandparent's, so locks are always taken in one order.  A store reads
// the chain behind it (ancestors_shared) holding store_mutex, and lets the
// parents go before it publishes.  The block cache has short locks of its
// own (block_cache.h).
//
// A writable handle's syncs go through its group_sync (group_sync.h), which
// no lock of the handle covers: a flush waits for the disk holding none.
// The journal flush that runs beside the writes (journal.h,
// checkpoint_journal()) holds checkpoint_mutex throughout and store_mutex
// only for its two short steps.  Lock order:
//   open-image list -> checkpoint_mutex -> store_mutex -> handle lock
//   -> parent's lock -> the block cache's and group_sync's own mutexes
//   (innermost).
// A store already holding store_mutex only ever tries checkpoint_mutex
// (std::try_to_lock), never waits for it.
#ifndef DISKIMAGE_HANDLE_H
#define DISKIMAGE_HANDLE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "diskimage/block_cache.h"
#include "diskimage/block_compressor.h"
#include "diskimage/compaction_state.h"
#include "diskimage/diskimage.h"
#include "diskimage/fast_block_set.h"
#include "diskimage/file_io.h"
#include "diskimage/format.h"
#include "diskimage/free_space.h"
#include "diskimage/group_sync.h"
#include "diskimage/journal_state.h"
#include "diskimage/rw_lock.h"
#include "diskimage/write_pace.h"

namespace diskimage {

// The value in `marker` of every live handle.
inline constexpr uint32_t kHandleMarker = 0x44534B49;  // "DSKI"

// A new handle's block cache.
inline constexpr uint64_t kDefaultCacheBytes = DISKIMAGE_DEFAULT_CACHE_SIZE;

}  // namespace diskimage

struct diskimage_handle {
  uint32_t marker = 0;
  diskimage_handle *next = nullptr;
  diskimage::file_owner file;
  bool writable = false;  // opened "rb+"
  diskimage_header header{};
  diskimage_handle *parent = nullptr;  // not owned
  std::vector<diskimage::block_map_entry> map;
  uint64_t end_of_data = 0;
  std::unique_ptr<diskimage::block_cache> cache;
  // The compressor its writes deflate blocks with (zlib images).
  diskimage::compressor_choice write_deflate{};
  // The form its writes store blocks in (diskimage_set_write_form()),
  // changed with both locks held; the blocks they stored fast
  // (recompress.h), changed under store_mutex and read from anywhere (its
  // own atomics).  The pace of its writes has a mutex of its own.
  uint32_t write_form = DISKIMAGE_WRITE_FORM_LEVEL;
  diskimage::fast_block_set fast_blocks;
  diskimage::write_pace pace;
  // The stored form of an all-zero block in this (zlib) image, made on
  // first use (zero_form() in block_store.h): a block stored as exactly
  // these bytes needs no inflating.  Empty when it is the raw block.
  std::vector<uint8_t> zero_form;
  std::once_flag zero_form_made;
  // Other stored forms found to decode to an all-zero block (written by
  // another codec or level), so that block status need not decode them
  // again; a few at most, under their own mutex.
  std::mutex zero_forms_seen_mutex;
  std::vector<std::vector<uint8_t>> zero_forms_seen;
  // Where rewritten blocks may go; made by the first store of a write.
  std::unique_ptr<diskimage::free_space> space;
  // The write-ahead journal (journal.h).
  diskimage::journal_state journal;
  diskimage::group_sync sync;
  // Held by a journal flush (see above).
  std::mutex checkpoint_mutex;
  // Held by whoever stores (see above).
  std::mutex store_mutex;
  // A host calls diskimage_maintain() on this handle: its writes leave
  // the journal's bound to that call and flush themselves only past the
  // hard limit.
  std::atomic<bool> maintained{false};
  // The journal is past its hard limit: a new write first waits for the
  // journal flush running beside the writes, if any (journal.h,
  // wait_for_journal_room()).  Set and cleared under store_mutex.
  std::atomic<bool> journal_over_limit{false};
  // diskimage_maintain() is beginning the journal beside the writes
  // (journal.h, begin_journal_beside_writes()): a new write waits for it.
  // Set and cleared under checkpoint_mutex.
  std::atomic<bool> journal_beginning{false};
  // Compaction's pass between maintenance slices (compaction.h).
  diskimage::compaction_state compaction;
  diskimage::rw_lock lock;
  // A handle of diskimage_open_chain() owns the rest of its chain: its
  // parents as given, nearest first (members[0] is parent when no link is
  // broken), and the link from each member to the next, itself first
  // (links.size() == members.size() + 1).  A member points back to its
  // owner.  Set before the handles are published on the open-image list
  // and changed only under its exclusive lock.
  std::vector<diskimage_handle *> members;
  std::vector<diskimage_link_state> links;
  diskimage_handle *owner = nullptr;

  uint32_t block_bytes() const { return diskimage::block_bytes(header.block_size); }
};

namespace diskimage {

// The open-image list's lock (see above).
rw_lock &open_list_lock();

// True for a non-null handle on the open-image list whose marker is set.
// The caller holds the list's lock.
bool is_live(const diskimage_handle *handle);

// Takes `handle`, which the caller found live, off the list and frees it,
// flushing a writable one first; its children are detached.  Members of a
// chain are closed with their owner.  The caller holds no lock.
void close_handle(diskimage_handle *handle);

// Runs `change` (a change of what readers use) with h's lock held
// exclusively.  The caller holds store_mutex and none of h's `lock`, nor
// its parents'.
template <typename Change>
void publish(diskimage_handle &h, Change &&change) {
  std::lock_guard<rw_lock> writer(h.lock);
  change();
}

// Loads the block map, replays the journal into it and computes end of
// data: NO_MEMORY, READ_FAILED, BAD_FILE (cookie missing, or an entry the
// library cannot use safely).
diskimage_error read_block_map(diskimage_handle &h);

// Sets up the opening thread's decoders for a zlib image (nothing for
// other images).
diskimage_error init_codec(diskimage_handle &h);

}  // namespace diskimage

#endif
