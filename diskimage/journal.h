// The write-ahead journal of a writable image: replay at open, the store of
// one block through it, and the flush that moves its entries into the map.
//
// Every store of a block writes the block's new stored form into bytes
// nothing references (a free region, or inside its record at the end of
// the journal) and a checksummed record naming the block and its new entry.
// The map in place keeps the entries of the last flush.  A flush:
//   1. syncs (the records and forms are durable; so is the anchor written
//      by the previous flush, and what that flush sealed becomes free);
//   2. writes the changed entries into the map in place;
//   3. syncs again (the map is durable; the journal is no longer needed);
//   4. writes the anchor naming a new, empty journal at the end of the
//      data, into the slot the current anchor is not in.
// A power loss before 3 leaves the old anchor, whose journal replays over a
// map that may be torn in step 2; one after 3 leaves a durable map, and
// either anchor names a journal whose replay gives that map.  The bytes
// of a journal stay held until the anchor after it is durable.
#ifndef DISKIMAGE_JOURNAL_H
#define DISKIMAGE_JOURNAL_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "diskimage/handle.h"

namespace diskimage {

// At open, after the map is read and before its entries are checked: finds
// the anchor of an image with DISKIMAGE_FLAG_JOURNAL and replays its
// journal into the in-memory map, up to the first record that is torn,
// out of sequence or whose stored form fails its checksum.  A file without
// a usable anchor has no journal.  NONE or NO_MEMORY.
diskimage_error replay_journal(diskimage_handle &h);

// Stores `items` in order through the journal, along one path: each block's
// new stored form goes into bytes nothing references (a free region, or
// inside its record at the end of the data), and its record into the
// journal; the records of a run go in one transfer and their entries
// change once it is in the file (journal.cpp, append_run()).  `stored` is
// an encoded stored form (the raw block when its size is block bytes;
// empty: the block becomes absent).  Sets the journal up on a handle's
// first store, with a generation of its own.  `stored` (the count) says how
// many were stored: every item before the first that failed (the returned
// code); on failure that block keeps its old entry.  The caller holds
// store_mutex and none of h's lock: each run's entries are published
// (handle.h) once its records are in the file.  WRITE_FAILED (also when
// the data would reach offset 2^44: nothing is written then), READ_FAILED
// (a block that had to move could not be read), NO_FILE_INTERFACE, NO_MEMORY.  An item with a `place` (a
// region of free space the caller took, as long as `stored`) has its form
// written there; a place stays the caller's to give back unless its item
// is stored.
struct block_store_item {
  block_store_item() = default;
  block_store_item(uint32_t block, std::span<const uint8_t> form,
                   std::optional<uint64_t> taken = std::nullopt)
      : index(block), stored(form), place(taken) {}

  uint32_t index = 0;
  std::span<const uint8_t> stored;
  std::optional<uint64_t> place;
};
diskimage_error journal_store_blocks(diskimage_handle &h, std::span<const block_store_item> items,
                                     size_t &stored);

// journal_store_blocks() of one block.
diskimage_error journal_store(diskimage_handle &h, uint32_t index,
                              std::span<const uint8_t> stored);

// The flush (see above), all of it under store_mutex, which the caller
// holds (and none of h's lock), and with checkpoint_mutex held or tried (handle.h).
// Nothing to do for a handle without a live journal that holds records,
// but a sync when something was written since the last one.  WRITE_FAILED
// (a write or a sync failed; the journal still holds everything),
// NO_MEMORY.
diskimage_error flush_journal(diskimage_handle &h);

// The same flush beside the writes, for diskimage_maintain(): the caller
// holds the open list shared and none of h's locks.  Under store_mutex
// it takes a cut (the changed entries as of now); then, unlocked, it
// syncs, writes those entries into the map in place and syncs again,
// while writes go on into the live journal; last, under store_mutex,
// it starts the next journal with copies of the records stored after the
// cut.  A flush that arrives during it waits until the copies are in the
// file (group_sync.h).  Does it when journal_flush_due().  The errors of
// flush_journal(); on failure the live journal stays as it was.
diskimage_error checkpoint_journal(diskimage_handle &h, std::chrono::steady_clock::duration quiet);

// The journal holds records and is full, or no block was stored for
// `quiet`.  The caller holds store_mutex.
bool journal_flush_due(const diskimage_handle &h, std::chrono::steady_clock::duration quiet);

// Before a write takes the handle: while the journal is past its hard
// limit, waits for the journal flush running beside the writes, if any;
// while the journal is being begun beside the writes, for that.
// The caller holds the open list shared and none of h's locks.
void wait_for_journal_room(diskimage_handle &h);

// For diskimage_maintain(): begins the journal of a writable handle that
// has not stored yet, so that its first store finds it in place: the same
// steps as a first store takes (a new anchor, and before it the journal an
// earlier session left moved into the map, or the blocks under the anchor
// moved away), each under store_mutex, the syncs between them holding
// none of h's locks.  Writes that arrive meanwhile wait for it
// (wait_for_journal_room()); one that got the handle first takes the
// remaining steps over itself.  The caller holds the open list shared and
// none of h's locks.  Nothing to do once begun.  WRITE_FAILED, READ_FAILED,
// NO_MEMORY: the next step is tried again by the next call or store.
diskimage_error begin_journal_beside_writes(diskimage_handle &h);

// Storing `records` more blocks of `bytes` stored bytes in all leaves the
// journal short of the bound at which a store flushes it, the records and
// links they add counted.  For a caller that holds checkpoint_mutex and so
// flushes a full journal itself, before it stores (compaction).
bool journal_takes(const diskimage_handle &h, uint64_t bytes, uint32_t records);

// For a live journal that holds no records: when the data would end lower
// without it (free space ends the data, or the journal's region does),
// writes the anchor naming a new, empty journal at that lower end, gives
// the old journal's bytes back and pulls the end of the data back to it,
// then syncs.  An empty journal references nothing, so its bytes may be
// reused before the new anchor is durable.  Nothing to do otherwise.  The
// caller holds store_mutex and none of h's lock.  WRITE_FAILED (the anchor's write: nothing
// changed; or the sync: the new journal is in place, not yet durable).
diskimage_error journal_restart_lower(diskimage_handle &h);

}  // namespace diskimage

#endif
