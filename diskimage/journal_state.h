// What a handle knows of its image's write-ahead journal (diskimage.h,
// "Durability"): where the live journal lies and what it holds.
#ifndef DISKIMAGE_JOURNAL_STATE_H
#define DISKIMAGE_JOURNAL_STATE_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "diskimage/format.h"

namespace diskimage {

struct journal_state {
  // The anchor is in place: the image's stores go through the journal.
  bool active = false;
  uint64_t anchor_sequence = 0;  // of the slot that counts ...
  uint32_t anchor_slot = 0;      // ... and which of the two it is
  uint64_t generation = 0;       // of the live journal
  // This handle wrote the anchor naming the live journal, with a
  // generation of its own choosing: no record an earlier session left
  // past the journal's tail can pass for one of this journal's.
  bool own_generation = false;
  uint64_t start = 0;            // its first record
  uint64_t tail = 0;             // where its next record goes
  // 0: the journal grows at the end of the data, its records carrying
  // their blocks' stored forms.  Otherwise it lies in a free region that
  // ends here and holds records alone; a full region links to the next.
  uint64_t region_end = 0;
  // With region_end 0: where the journal's part at the end of the data
  // begins.
  uint64_t end_part = 0;
  // The regions the journal took from free space (held at the flush).
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  uint32_t records = 0;          // records it holds
  std::vector<uint64_t> record_at;  // where each of them lies, in order
  uint64_t stored_bytes = 0;     // stored forms and records it wrote
  // Where it is flushed (journal.cpp): set as the session begins, from the
  // size of the image's data.
  uint64_t bound_bytes = uint64_t{64} << 20;
  uint32_t bound_records = 32768;
  // Blocks whose entries the live journal changed (the map in place still
  // has their entries of the last flush); may repeat.
  std::vector<uint32_t> touched;
  // A journal flush beside the writes is moving this journal (journal.h,
  // checkpoint_journal()): the records stored from its cut on are also kept
  // here, to be copied into the next journal.
  struct record_copy {
    uint32_t block = 0;
    block_map_entry entry;
    uint32_t form_crc = 0;
    uint64_t stored_bytes = 0;  // what the record counted in stored_bytes
  };
  bool cutting = false;
  // When this handle last stored a block.
  std::chrono::steady_clock::time_point last_store{};
  std::vector<record_copy> after_cut;
  // The first sync round (group_sync.h) after which the space a flush
  // sealed is free; 0 when nothing is sealed.
  uint64_t sealed_round = 0;

  // A session's beginning of its journal before its first store (journal.cpp,
  // begin_step()), in steps that each need a sync after the one before.
  enum class begin_stage : uint8_t {
    start,            // nothing done
    copied,           // the blocks under the anchor copied to the end
    entries_written,  // their entries in place name the copies
    anchored,         // the anchor of this session's journal written
    flushing,         // an earlier session's journal to move into the map
    flushed,          // its entries in place
    settled,          // the free space left to find
  };
  begin_stage next_step = begin_stage::start;
  // The sync round that must succeed before the next step (0: none).
  uint64_t begin_round = 0;
  // Blocks copied from under the anchor whose entries in place still name
  // their old bytes.
  std::vector<uint32_t> moved;
};

}  // namespace diskimage

#endif
