// Where a writable image may put a block's new stored form.
//
// A rewritten block never goes over the bytes its current map entry points
// to: its new form goes into free space or at the end of the data, the new
// map entry is written after it, and only then are the old bytes free.  So
// a writer that dies at any moment leaves every block readable as its old
// or its new contents.
//
// Free space is every byte of the data area no present map entry covers
// (found from the map when the first write needs a place), plus the regions
// of blocks rewritten since.  The live regions are kept too: a hostile map
// may let two entries share bytes, and a region is only free once no entry
// covers it.  A free region that reaches the end of the data is given back
// to the end instead, so the data never ends in free space.
#ifndef DISKIMAGE_FREE_SPACE_H
#define DISKIMAGE_FREE_SPACE_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "diskimage/format.h"

namespace diskimage {

class free_space {
 public:
  // From the in-memory map: `data_start` is the first byte after the
  // cookie, `end` the end of the data.
  free_space(const std::vector<block_map_entry> &map, uint64_t data_start, uint64_t end);

  // A place for `length` bytes: the smallest free region that holds them,
  // otherwise the end of the data, which then grows.  Nothing when the
  // bytes would reach past `limit`.
  std::optional<uint64_t> allocate(uint32_t length, uint64_t limit);
  // Returns a place that allocate() gave and that was not used.
  void give_back(uint64_t offset, uint32_t length);
  // Block entry `now` replaced `old` in the file: `now`'s bytes are live,
  // and `old`'s bytes that no other entry covers are free.
  void replace(block_map_entry old, block_map_entry now);

  uint64_t end() const { return end_; }
  // Total free bytes (before the end of the data).
  uint64_t free_bytes() const { return free_total_; }

 private:
  void add_free(uint64_t offset, uint64_t length);
  void take_free(std::map<uint64_t, uint64_t>::iterator it, uint64_t offset, uint64_t length);

  uint64_t end_;
  uint64_t free_total_ = 0;
  uint64_t longest_live_ = 0;                    // the longest live region ever
  std::multimap<uint64_t, uint64_t> live_;       // offset -> length, one per present entry
  std::map<uint64_t, uint64_t> free_;            // offset -> length, disjoint, not touching
  std::set<std::pair<uint64_t, uint64_t>> by_size_;  // (length, offset) of free_
};

}  // namespace diskimage

#endif
