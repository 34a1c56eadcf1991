// What a handle knows of its compaction (compaction.h) between the slices
// of diskimage_maintain().
#ifndef DISKIMAGE_COMPACTION_STATE_H
#define DISKIMAGE_COMPACTION_STATE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "diskimage/format.h"

namespace diskimage {

// A block to move, with the entry it had when the pass was planned.
struct planned_move {
  uint32_t block = 0;
  block_map_entry entry;
};

// One pass: the blocks stored highest in the file, highest first, and the
// free regions below the lowest of them that their new places come from.
struct compaction_pass {
  std::vector<planned_move> moves;
  size_t next = 0;        // the next of them to move
  uint64_t boundary = 0;  // the lowest one's offset: new places end before it
  uint64_t gain = 0;      // how much lower the data ends once they moved
  // (length, offset) of the free regions below the boundary, as far as
  // the pass knows; one that something else took meanwhile is passed over.
  std::set<std::pair<uint64_t, uint64_t>> places;
};

// What a handle's maintenance knows of compaction between slices.  Under
// the handle's store_mutex.
struct compaction_state {
  // The journal's last store as the last slice left it: a later one is a
  // write.
  std::chrono::steady_clock::time_point seen_store{};
  compaction_pass pass;   // the pass in progress, when planned
  bool planned = false;
  int passes = 0;  // ended since the writes paused
  // The last pass ended and nothing was written since.
  bool done = false;
};

}  // namespace diskimage

#endif
