// Sorted runs of file regions: the live regions of a writable image.
#include "diskimage/region_index.h"

#include <cassert>

namespace diskimage {

namespace {

// Runs filled from sorted input are left a quarter empty, so that the
// first writes after opening do not split every run they touch.
constexpr size_t kFilled = region_index::kRun * 3 / 4;

}  // namespace

void region_index::assign_sorted(const std::vector<file_region> &sorted) {
  assert(std::is_sorted(sorted.begin(), sorted.end()));
  runs_.clear();
  runs_.reserve((sorted.size() + kFilled - 1) / kFilled);
  for (size_t at = 0; at < sorted.size(); at += kFilled) {
    const auto from = sorted.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to = sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), at + kFilled));
    std::vector<file_region> &run = runs_.emplace_back();
    run.reserve(kRun);
    run.assign(from, to);
  }
  size_ = sorted.size();
}

size_t region_index::run_for(const file_region &key) const {
  const auto it = std::partition_point(runs_.begin(), runs_.end(),
                                       [&](const std::vector<file_region> &run) { return run.back() < key; });
  return static_cast<size_t>(it - runs_.begin());
}

void region_index::insert(file_region region) {
  if (runs_.empty()) {
    runs_.emplace_back().reserve(kRun);
    runs_.back().push_back(region);
    ++size_;
    return;
  }
  // Into the run holding the first pair not below it, or at the very end.
  size_t r = std::min(run_for(region), runs_.size() - 1);
  std::vector<file_region> &run = runs_[r];
  run.insert(std::upper_bound(run.begin(), run.end(), region), region);
  ++size_;
  if (run.size() < kRun) return;
  // Full: its upper half becomes a run of its own, after it; only the new
  // pair when it went after every other (forms appended at the end of the
  // data arrive in that order), so that such runs stay full.
  const bool appended = r + 1 == runs_.size() && run.back() == region;
  const auto from = run.begin() + static_cast<std::ptrdiff_t>(appended ? kRun - 1 : kRun / 2);
  std::vector<file_region> upper;
  upper.reserve(kRun);
  upper.assign(from, run.end());
  run.erase(from, run.end());
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r + 1), std::move(upper));
}

void region_index::merge_if_sparse(size_t r) {
  std::vector<file_region> &run = runs_[r];
  if (run.size() >= kSparse) return;
  // Into a neighbour with room for it: runs emptied by rewrites do not
  // keep their memory.
  if (r > 0 && runs_[r - 1].size() + run.size() < kRun) {
    runs_[r - 1].insert(runs_[r - 1].end(), run.begin(), run.end());
  } else if (r + 1 < runs_.size() && runs_[r + 1].size() + run.size() < kRun) {
    runs_[r + 1].insert(runs_[r + 1].begin(), run.begin(), run.end());
  } else if (!run.empty()) {
    return;
  }
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
}

bool region_index::erase(file_region region) {
  const size_t r = run_for(region);
  if (r == runs_.size()) return false;
  std::vector<file_region> &run = runs_[r];
  const auto it = std::lower_bound(run.begin(), run.end(), region);
  if (it == run.end() || *it != region) return false;
  run.erase(it);
  --size_;
  merge_if_sparse(r);
  return true;
}

}  // namespace diskimage
