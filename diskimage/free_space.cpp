// Best-fit placement over the free regions of a writable image.
#include "diskimage/free_space.h"

#include <algorithm>
#include <iterator>

namespace diskimage {

free_space::free_space(const std::vector<block_map_entry> &map, uint64_t data_start, uint64_t end)
    : end_(end) {
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  for (const block_map_entry &e : map)
    if (e.present()) regions.emplace_back(uint64_t{e.offset}, uint64_t{e.length});
  std::sort(regions.begin(), regions.end());
  uint64_t covered = data_start;  // everything before this is header, map, or live
  for (const auto &[offset, length] : regions) {
    live_.emplace_hint(live_.end(), offset, length);
    longest_live_ = std::max(longest_live_, length);
    if (offset > covered) add_free(covered, offset - covered);
    covered = std::max(covered, offset + length);
  }
}

void free_space::add_free(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  auto next = free_.lower_bound(offset);
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {  // joins the region before
      offset = prev->first;
      length += prev->second;
      by_size_.erase({prev->second, prev->first});
      free_total_ -= prev->second;
      free_.erase(prev);
    }
  }
  if (next != free_.end() && offset + length == next->first) {  // and the one after
    length += next->second;
    by_size_.erase({next->second, next->first});
    free_total_ -= next->second;
    free_.erase(next);
  }
  if (offset + length == end_) {  // the data now ends before it
    end_ = offset;
    return;
  }
  free_.emplace(offset, length);
  by_size_.emplace(length, offset);
  free_total_ += length;
}

void free_space::take_free(std::map<uint64_t, uint64_t>::iterator it, uint64_t offset,
                           uint64_t length) {
  const uint64_t start = it->first, size = it->second;
  by_size_.erase({size, start});
  free_.erase(it);
  free_total_ -= size;
  if (offset > start) {
    free_.emplace(start, offset - start);
    by_size_.emplace(offset - start, start);
    free_total_ += offset - start;
  }
  const uint64_t after = start + size - (offset + length);
  if (after > 0) {
    free_.emplace(offset + length, after);
    by_size_.emplace(after, offset + length);
    free_total_ += after;
  }
}

std::optional<uint64_t> free_space::allocate(uint32_t length, uint64_t limit) {
  const auto fit = by_size_.lower_bound({length, 0});
  if (fit != by_size_.end()) {
    const uint64_t offset = fit->second;
    take_free(free_.find(offset), offset, length);
    return offset;
  }
  if (end_ > limit || length > limit - end_) return std::nullopt;
  const uint64_t offset = end_;
  end_ += length;
  return offset;
}

void free_space::give_back(uint64_t offset, uint32_t length) {
  if (offset + length == end_) {
    end_ = offset;
    // The data may now end in free space: pull the end back over it.
    if (!free_.empty()) {
      auto last = std::prev(free_.end());
      if (last->first + last->second == end_) {
        end_ = last->first;
        by_size_.erase({last->second, last->first});
        free_total_ -= last->second;
        free_.erase(last);
      }
    }
    return;
  }
  add_free(offset, length);
}

void free_space::replace(block_map_entry old, block_map_entry now) {
  if (now.present()) {
    live_.emplace(uint64_t{now.offset}, uint64_t{now.length});
    longest_live_ = std::max<uint64_t>(longest_live_, now.length);
  }
  if (!old.present()) return;
  // Drop one live record of the old region.
  for (auto [it, stop] = live_.equal_range(uint64_t{old.offset}); it != stop; ++it) {
    if (it->second == old.length) {
      live_.erase(it);
      break;
    }
  }
  // Free the parts of the old region that no remaining live region covers.
  // Live regions are at most longest_live_ long, so only those starting
  // that far before the old region can reach into it.
  const uint64_t from = old.offset, to = old.offset + old.length;
  uint64_t cursor = from;
  auto it = live_.lower_bound(from > longest_live_ ? from - longest_live_ : 0);
  for (; it != live_.end() && it->first < to; ++it) {
    const uint64_t a = it->first, b = it->first + it->second;
    if (b <= cursor) continue;
    if (a > cursor) add_free(cursor, a - cursor);
    cursor = std::max(cursor, b);
  }
  if (cursor < to) add_free(cursor, to - cursor);
}

}  // namespace diskimage
