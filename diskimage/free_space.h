// Where a writable image may put a block's new stored form.
//
// A rewritten block never goes over bytes that anything may still read: its
// new form goes into free space or at the end of the data, and its old
// bytes are not free at once.  They are held while the durable map or the
// live journal may still point at them; a flush seals what is held, and the
// sealed regions become free after the sync that follows (when the anchor
// naming the next journal is on the disk).  So neither a process kill nor a
// power loss ever finds a block's bytes overwritten while some entry that a
// reader may use still points at them.
//
// Free space is every byte of the data area that no present map entry and
// no kept region covers (found when the first write needs a place), plus
// the released regions.  The live regions are kept too: a hostile map may
// let two entries share bytes, and a region is only free once no entry
// covers it.  A free region that reaches the end of the data is given back
// to the end instead, down to the floor (see set_floor()).
//
// The indexes take 8 bytes a region (sorted_runs.h): a live or free region
// as its offset (44 bits, as in a map entry) and length (20 bits), and a
// free one once more as length and offset, for the best fit.  Free regions
// of 2^20 - 1 bytes or more are few and kept apart, in trees.  Free regions
// shorter than every length asked for so far are not indexed by length:
// most of them are the bytes of old journal records between two forms,
// which hold no block.  They are indexed once a shorter length is asked
// for, so take() is still the best fit.
#ifndef DISKIMAGE_FREE_SPACE_H
#define DISKIMAGE_FREE_SPACE_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "diskimage/format.h"
#include "diskimage/sorted_runs.h"

namespace diskimage {

// A region of the file: offset and length.
using file_region = std::pair<uint64_t, uint64_t>;

class free_space {
 public:
  // From the in-memory map: `data_start` is the first byte after the
  // cookie, `end` the end of the data.  `kept` regions (the journal's
  // anchor) are never handed out; `held` ones (the live journal) are held
  // as by hold().
  free_space(const std::vector<block_map_entry> &map, uint64_t data_start, uint64_t end,
             const std::vector<file_region> &kept = {}, const std::vector<file_region> &held = {});

  // A place for `length` bytes in a free region: the smallest that holds
  // them; nothing when none does.
  std::optional<uint64_t> take(uint32_t length);
  // Takes [offset, offset + length) when a free region holds it all; false
  // (nothing taken) otherwise.
  bool take_at(uint64_t offset, uint64_t length);
  // A place for `length` bytes at the end of the data, which grows; nothing
  // when the bytes would reach past `limit`.
  std::optional<uint64_t> append(uint64_t length, uint64_t limit);
  // Returns a place that take() or append() gave and that was not used.
  void give_back(uint64_t offset, uint64_t length);
  // Block entry `now` replaced `old` in memory: `now`'s bytes are live, and
  // `old`'s bytes are held (not free) until sealed and released.
  void replace(block_map_entry old, block_map_entry now);
  // Holds a region that may still be read (a journal that a flush ended).
  void hold(uint64_t offset, uint64_t length);
  // A flush made the held regions unreachable once its anchor is durable:
  // all of them, or the first `count` held (in the order held).
  void seal();
  void seal(size_t count);
  // Seals a region held by no entry (a journal that a flush ended).
  void seal_region(uint64_t offset, uint64_t length);
  // Regions held and not yet sealed.
  size_t held_count() const { return held_.size(); }
  // The anchor is durable: the sealed regions that no live entry covers are
  // free.  Linear in the sealed regions and the live and free ones among
  // them, and in the runs of the indexes they touch.
  void release_sealed();

  // The end of the data never moves back below `floor` (where the live
  // journal starts: its records follow one another from there).  The
  // constructor sets it to `end`.
  void set_floor(uint64_t floor);

  // Sets the floor and pulls the end of the data back over the free
  // regions that end it, down to the floor at most.
  void retreat_to_floor(uint64_t floor);

  uint64_t end() const { return end_; }
  // Total free bytes (before the end of the data).
  uint64_t free_bytes() const { return free_total_; }
  // Where the data would end if the regions `also_free` were free too and
  // the end had no floor: before the free space, and those regions, that
  // end it.
  uint64_t end_without(const std::vector<file_region> &also_free) const;
  // The free regions in file order, as (offset, length).
  std::vector<file_region> free_regions() const;

 private:
  // [from, to) ranges, sorted.
  using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

  // The free region an index key names.
  file_region region_of(uint64_t key) const;
  // The last free region that starts at `offset` or before, if any.
  std::optional<file_region> region_from_or_before(uint64_t offset) const;
  // Counts free region `r` in (or out of) the total and the long regions'
  // trees; returns its key by length when by_length_ indexes it.
  std::optional<uint64_t> account(file_region r, bool adding);
  // One free region into (or out of) every index; it touches no other.
  void insert_region(file_region r);
  void erase_region(file_region r);
  void add_free(uint64_t offset, uint64_t length);
  // Frees `gained` (sorted, disjoint; bytes already free may be among
  // them): each joins the free regions it touches, in one merge into the
  // indexes.
  void add_free_sorted(const ranges &gained);
  // Takes [offset, offset + length) from the free region `region`.
  void take_free(file_region region, uint64_t offset, uint64_t length);
  // Indexes the free regions from `length` bytes on by length too.
  void index_lengths_from(uint64_t length);
  // The parts of `pieces` (sorted, disjoint) that no live region covers.
  ranges uncovered(const ranges &pieces) const;

  uint64_t data_start_;
  uint64_t end_;
  uint64_t floor_;
  uint64_t free_total_ = 0;
  uint64_t longest_live_ = 0;          // the longest live region ever
  sorted_runs<uint64_t> live_;         // one per present entry, and the kept ones
  sorted_runs<uint64_t> free_;         // by offset: disjoint, not touching
  sorted_runs<uint64_t> by_length_;    // (length, offset) of free_ from indexed_from_ bytes, short of 2^20 - 1
  uint64_t indexed_from_;              // a power of two, at most every length asked for
  std::map<uint64_t, uint64_t> long_;  // offset -> length of the long free regions
  std::set<file_region> long_by_length_;  // (length, offset) of long_
  std::vector<file_region> held_;      // not free before the next flush ...
  std::vector<file_region> sealed_;    // ... nor these before the next sync
};

}  // namespace diskimage

#endif
