// An ordered multiset of small keys, compact: the indexes of a writable
// image's regions (free_space.h).
//
// A disk of 2 GiB in 4 KiB blocks has half a million stored blocks, and as
// many free regions between them at times.  The keys are kept in sorted
// runs of at most kRun each, a key's own bytes and the runs' slack, where a
// tree spends a node of 48 to 64 bytes on each.  An insert moves at most
// one run's keys, an erase two (a run it leaves sparse goes into a
// neighbour); merge() adds and removes many keys in one pass over the runs
// they fall in.
//
// Invariant: every run is non-empty and sorted, and the last key of each
// run is not above the first of the next, so that the runs read in order
// are one sorted sequence.
#ifndef DISKIMAGE_SORTED_RUNS_H
#define DISKIMAGE_SORTED_RUNS_H

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace diskimage {

template <class Key>
class sorted_runs {
 public:
  // Keys a run holds at most; a full run is split in two.
  static constexpr size_t kRun = 1024;
  // A run left with fewer keys than this goes into a neighbour that has
  // room.
  static constexpr size_t kSparse = kRun / 8;
  // Runs made from sorted input are left a quarter empty, so that the
  // inserts that follow do not split every run they touch.
  static constexpr size_t kFilled = kRun * 3 / 4;
  // merge() adds and removes this many keys, or fewer, one by one.
  static constexpr size_t kFewKeys = 8;

  // A place in the sequence, read-only; any change of the multiset ends
  // every iterator's validity.
  class iterator {
   public:
    const Key &operator*() const { return (*runs_)[run_][at_]; }
    iterator &operator++() {
      if (++at_ == (*runs_)[run_].size()) {
        ++run_;
        at_ = 0;
      }
      return *this;
    }
    iterator &operator--() {
      if (at_ == 0) at_ = (*runs_)[--run_].size();
      --at_;
      return *this;
    }
    bool operator==(const iterator &other) const { return run_ == other.run_ && at_ == other.at_; }

   private:
    friend class sorted_runs;
    iterator(const std::vector<std::vector<Key>> *runs, size_t run, size_t at)
        : runs_(runs), run_(run), at_(at) {}
    const std::vector<std::vector<Key>> *runs_;
    size_t run_;
    size_t at_;
  };

  iterator begin() const { return iterator(&runs_, 0, 0); }
  iterator end() const { return iterator(&runs_, runs_.size(), 0); }
  // The first key not below `key`, or end().
  iterator lower_bound(const Key &key) const {
    const size_t r = run_for(key);
    if (r == runs_.size()) return end();
    const std::vector<Key> &run = runs_[r];
    return iterator(&runs_, r, static_cast<size_t>(std::lower_bound(run.begin(), run.end(), key) - run.begin()));
  }
  // The first key above `key`, or end().
  iterator upper_bound(const Key &key) const {
    const auto it = std::partition_point(runs_.begin(), runs_.end(),
                                         [&](const std::vector<Key> &run) { return !(key < run.back()); });
    const auto r = static_cast<size_t>(it - runs_.begin());
    if (r == runs_.size()) return end();
    const std::vector<Key> &run = runs_[r];
    return iterator(&runs_, r, static_cast<size_t>(std::upper_bound(run.begin(), run.end(), key) - run.begin()));
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Replaces the contents with `sorted`.
  void assign_sorted(std::span<const Key> sorted);
  void insert(const Key &key);
  // Removes one key equal to `key`; false when there is none.
  bool erase(const Key &key);
  // Adds the keys of `add` and removes one key for each of `remove` (both
  // sorted; a key of `remove` that is not there is passed over), in one
  // pass over the runs, copying only those they fall in.  Returns how many
  // keys it removed.
  size_t merge(std::span<const Key> add, std::span<const Key> remove);

 private:
  // The first run whose last key is not below `key`: the run that holds
  // the first key not below it, if any is.  runs_.size() for none.
  size_t run_for(const Key &key) const {
    const auto it = std::partition_point(runs_.begin(), runs_.end(),
                                         [&](const std::vector<Key> &run) { return run.back() < key; });
    return static_cast<size_t>(it - runs_.begin());
  }
  // Merges run `r` into a neighbour when it is sparse and one has room
  // (an empty run always goes).
  void merge_if_sparse(size_t r);
  // Appends `keys` (sorted, after every key of `out`) to `out` as runs.
  static void append_runs(std::vector<std::vector<Key>> &out, std::span<const Key> keys);

  std::vector<std::vector<Key>> runs_;
  size_t size_ = 0;
};

template <class Key>
void sorted_runs<Key>::append_runs(std::vector<std::vector<Key>> &out, std::span<const Key> keys) {
  if (keys.empty()) return;
  // A few keys join the run before when it has room for them.
  if (keys.size() < kSparse && !out.empty() && out.back().size() + keys.size() < kRun) {
    out.back().insert(out.back().end(), keys.begin(), keys.end());
    return;
  }
  // Otherwise runs of equal size, none over kFilled unless one run holds
  // them all.
  const size_t pieces = keys.size() <= kRun ? 1 : (keys.size() + kFilled - 1) / kFilled;
  for (size_t p = 0; p < pieces; ++p) {
    const size_t from = keys.size() * p / pieces, to = keys.size() * (p + 1) / pieces;
    std::vector<Key> &run = out.emplace_back();
    run.reserve(kRun);
    run.assign(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.begin() + static_cast<std::ptrdiff_t>(to));
  }
}

template <class Key>
void sorted_runs<Key>::assign_sorted(std::span<const Key> sorted) {
  assert(std::is_sorted(sorted.begin(), sorted.end()));
  runs_.clear();
  runs_.reserve((sorted.size() + kFilled - 1) / kFilled);
  for (size_t at = 0; at < sorted.size(); at += kFilled) {
    std::vector<Key> &run = runs_.emplace_back();
    run.reserve(kRun);
    run.assign(sorted.begin() + static_cast<std::ptrdiff_t>(at),
               sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), at + kFilled)));
  }
  size_ = sorted.size();
}

template <class Key>
void sorted_runs<Key>::insert(const Key &key) {
  if (runs_.empty()) {
    runs_.emplace_back().reserve(kRun);
    runs_.back().push_back(key);
    ++size_;
    return;
  }
  // Into the run holding the first key not below it, or at the very end.
  const size_t r = std::min(run_for(key), runs_.size() - 1);
  std::vector<Key> &run = runs_[r];
  run.insert(std::upper_bound(run.begin(), run.end(), key), key);
  ++size_;
  if (run.size() < kRun) return;
  // Full: its upper half becomes a run of its own, after it; only the new
  // key when it went after every other (regions at the end of the data
  // arrive in that order), so that such runs stay full.
  const bool appended = r + 1 == runs_.size() && !(key < run.back()) && !(run.back() < key);
  const auto from = run.begin() + static_cast<std::ptrdiff_t>(appended ? kRun - 1 : kRun / 2);
  std::vector<Key> upper;
  upper.reserve(kRun);
  upper.assign(from, run.end());
  run.erase(from, run.end());
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r + 1), std::move(upper));
}

template <class Key>
void sorted_runs<Key>::merge_if_sparse(size_t r) {
  std::vector<Key> &run = runs_[r];
  if (run.size() >= kSparse) return;
  // Into a neighbour with room for it: runs emptied by erases do not keep
  // their memory.
  if (r > 0 && runs_[r - 1].size() + run.size() < kRun) {
    runs_[r - 1].insert(runs_[r - 1].end(), run.begin(), run.end());
  } else if (r + 1 < runs_.size() && runs_[r + 1].size() + run.size() < kRun) {
    runs_[r + 1].insert(runs_[r + 1].begin(), run.begin(), run.end());
  } else if (!run.empty()) {
    return;
  }
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
}

template <class Key>
bool sorted_runs<Key>::erase(const Key &key) {
  const size_t r = run_for(key);
  if (r == runs_.size()) return false;
  std::vector<Key> &run = runs_[r];
  const auto it = std::lower_bound(run.begin(), run.end(), key);
  if (it == run.end() || key < *it) return false;
  run.erase(it);
  --size_;
  merge_if_sparse(r);
  return true;
}

template <class Key>
size_t sorted_runs<Key>::merge(std::span<const Key> add, std::span<const Key> remove) {
  assert(std::is_sorted(add.begin(), add.end()) && std::is_sorted(remove.begin(), remove.end()));
  // A few keys are cheaper one by one than a pass over every run.
  if (add.size() + remove.size() <= kFewKeys) {
    size_t removed = 0;
    for (const Key &key : remove) removed += erase(key) ? 1 : 0;
    for (const Key &key : add) insert(key);
    return removed;
  }
  std::vector<std::vector<Key>> out;
  out.reserve(runs_.size() + add.size() / kFilled + 1);
  std::vector<Key> merged;
  size_t a = 0, d = 0, removed = 0;
  for (size_t r = 0; r < runs_.size(); ++r) {
    std::vector<Key> &run = runs_[r];
    // The keys to add that go before the next run's (all of them into the
    // last), and the keys to remove that this run may hold.
    const bool last = r + 1 == runs_.size();
    const Key &high = run.back();
    const size_t add_end =
        last ? add.size()
             : static_cast<size_t>(std::upper_bound(add.begin() + static_cast<std::ptrdiff_t>(a), add.end(), high) -
                                   add.begin());
    const size_t remove_end = static_cast<size_t>(
        std::upper_bound(remove.begin() + static_cast<std::ptrdiff_t>(d), remove.end(), high) - remove.begin());
    if (a == add_end && d == remove_end) {
      out.push_back(std::move(run));
      continue;
    }
    merged.clear();
    merged.reserve(run.size() + (add_end - a));
    for (const Key &key : run) {
      while (a < add_end && add[a] < key) merged.push_back(add[a++]);
      while (d < remove_end && remove[d] < key) ++d;  // not there
      if (d < remove_end && !(key < remove[d])) {
        ++d;
        ++removed;
        continue;
      }
      merged.push_back(key);
    }
    while (a < add_end) merged.push_back(add[a++]);
    // Keys to remove equal to this run's last may be in the next run too.
    while (d < remove_end && remove[d] < high) ++d;
    if (merged.size() <= kRun && merged.size() >= kSparse) {
      run.assign(merged.begin(), merged.end());  // within the run's own memory
      out.push_back(std::move(run));
    } else {
      append_runs(out, merged);
    }
  }
  if (runs_.empty()) append_runs(out, add);
  runs_ = std::move(out);
  size_ = size_ + add.size() - removed;
  return removed;
}

}  // namespace diskimage

#endif
