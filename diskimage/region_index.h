// The live regions of a writable image in file order, compact.
//
// One region per present block: a disk of 2 GiB in 4 KiB blocks has half a
// million.  They are kept as an ordered multiset of (offset, length) pairs
// in sorted runs of at most kRun pairs each, 16 bytes a region and the
// runs' slack, where a tree spends a node of 64 bytes on each.  An insert
// moves at most one run's pairs, an erase two (a run it leaves sparse goes
// into a neighbour).
//
// Invariant: every run is non-empty and sorted, and the last pair of each
// run is not above the first of the next, so that the runs read in order
// are one sorted sequence.
#ifndef DISKIMAGE_REGION_INDEX_H
#define DISKIMAGE_REGION_INDEX_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace diskimage {

// A region of the file: offset and length.
using file_region = std::pair<uint64_t, uint64_t>;

class region_index {
 public:
  // Pairs a run holds at most; a full run is split in two.
  static constexpr size_t kRun = 1024;
  // A run left with fewer pairs than this by an erase goes into a
  // neighbour that has room.
  static constexpr size_t kSparse = kRun / 8;

  // Replaces the contents with `sorted` (in (offset, length) order).
  void assign_sorted(const std::vector<file_region> &sorted);
  void insert(file_region region);
  // Removes one pair equal to `region`; false when there is none.
  bool erase(file_region region);
  size_t size() const { return size_; }

  // Calls visit(region) for the regions at `from` or after, in order,
  // until it returns false.
  template <class Visit>
  void visit_from(uint64_t from, Visit visit) const;

 private:
  // The first run whose last pair is not below `key`: the run that holds
  // the first pair not below it, if any pair is.  runs_.size() for none.
  size_t run_for(const file_region &key) const;
  // Merges run `r` into a neighbour when it is sparse and one has room
  // (an empty run always goes).
  void merge_if_sparse(size_t r);

  std::vector<std::vector<file_region>> runs_;
  size_t size_ = 0;
};

template <class Visit>
void region_index::visit_from(uint64_t from, Visit visit) const {
  const file_region key{from, 0};
  const size_t first = run_for(key);
  for (size_t r = first; r < runs_.size(); ++r) {
    const std::vector<file_region> &run = runs_[r];
    auto it = r == first ? std::lower_bound(run.begin(), run.end(), key) : run.begin();
    for (; it != run.end(); ++it)
      if (!visit(*it)) return;
  }
}

}  // namespace diskimage

#endif
