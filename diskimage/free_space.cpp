// Best-fit placement over the free regions of a writable image.
#include "diskimage/free_space.h"

#include <algorithm>
#include <iterator>

namespace diskimage {

free_space::free_space(const std::vector<block_map_entry> &map, uint64_t data_start, uint64_t end,
                       const std::vector<file_region> &kept, const std::vector<file_region> &held)
    : data_start_(data_start), end_(end), floor_(end) {
  // The live regions in file order, and the held ones apart (a few).
  std::vector<file_region> live;
  live.reserve(kept.size() + static_cast<size_t>(std::count_if(
                                 map.begin(), map.end(), [](const block_map_entry &e) { return e.present(); })));
  for (const file_region &r : kept)
    if (r.second > 0) live.push_back(r);
  for (const block_map_entry &e : map)
    if (e.present() && e.length > 0) live.emplace_back(uint64_t{e.offset}, uint64_t{e.length});
  std::sort(live.begin(), live.end());
  std::vector<file_region> others;
  for (const file_region &r : held) {
    if (r.second > 0) others.push_back(r);
    hold(r.first, r.second);
  }
  std::sort(others.begin(), others.end());
  // Free: whatever neither covers, between the start of the data and its end.
  uint64_t covered = data_start;  // everything before this is header, map, live or held
  const auto cover = [&](const file_region &region) {
    const auto [offset, length] = region;
    longest_live_ = std::max(longest_live_, length);
    if (offset > covered) add_free(covered, std::min(offset, end_) - std::min(covered, end_));
    covered = std::max(covered, offset + length);
  };
  auto l = live.begin(), o = others.begin();
  while (l != live.end() || o != others.end())
    cover(o == others.end() || (l != live.end() && *l < *o) ? *l++ : *o++);
  if (covered < end_) add_free(covered, end_ - covered);
  live_.assign_sorted(live);
}

void free_space::set_floor(uint64_t floor) { floor_ = floor; }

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
  if (offset + length == end_ && offset >= floor_) {  // the data now ends before it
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

std::optional<uint64_t> free_space::take(uint32_t length) {
  const auto fit = by_size_.lower_bound({length, 0});
  if (fit == by_size_.end()) return std::nullopt;
  const uint64_t offset = fit->second;
  take_free(free_.find(offset), offset, length);
  return offset;
}

bool free_space::take_at(uint64_t offset, uint64_t length) {
  auto it = free_.upper_bound(offset);
  if (it == free_.begin()) return false;
  --it;
  if (offset + length > it->first + it->second) return false;
  take_free(it, offset, length);
  return true;
}

std::optional<uint64_t> free_space::append(uint64_t length, uint64_t limit) {
  if (end_ > limit || length > limit - end_) return std::nullopt;
  const uint64_t offset = end_;
  end_ += length;
  return offset;
}

void free_space::give_back(uint64_t offset, uint64_t length) {
  if (offset + length == end_ && offset >= floor_) {
    end_ = offset;
    // The data may now end in free space: pull the end back over it.
    if (!free_.empty()) {
      auto last = std::prev(free_.end());
      if (last->first + last->second == end_ && last->first >= floor_) {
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

void free_space::retreat_to_floor(uint64_t floor) {
  floor_ = floor;
  // Free regions never touch, so one at most ends the data.
  if (free_.empty()) return;
  auto last = std::prev(free_.end());
  if (last->first + last->second != end_ || end_ <= floor_) return;
  const uint64_t start = last->first;
  take_free(last, std::max(start, floor_), end_ - std::max(start, floor_));
  end_ = std::max(start, floor_);
}

uint64_t free_space::end_without(const std::vector<file_region> &also_free) const {
  uint64_t end = end_;
  for (bool moved = true; moved && end > data_start_;) {
    moved = false;
    const auto f = free_.lower_bound(end);
    if (f != free_.begin() && std::prev(f)->first + std::prev(f)->second == end) {
      end = std::prev(f)->first;
      moved = true;
    }
    for (const auto &[offset, length] : also_free)
      if (length > 0 && offset + length == end) {
        end = offset;
        moved = true;
      }
  }
  return std::max(end, data_start_);
}

std::vector<file_region> free_space::free_regions() const {
  return std::vector<file_region>(free_.begin(), free_.end());
}

void free_space::replace(block_map_entry old, block_map_entry now) {
  if (now.present() && now.length > 0) {
    live_.insert({uint64_t{now.offset}, uint64_t{now.length}});
    longest_live_ = std::max<uint64_t>(longest_live_, now.length);
  }
  if (!old.present()) return;
  // Drop one live record of the old region; its bytes wait in held_.
  live_.erase({uint64_t{old.offset}, uint64_t{old.length}});
  hold(old.offset, old.length);
}

void free_space::hold(uint64_t offset, uint64_t length) {
  if (length > 0) held_.emplace_back(offset, length);
}

void free_space::seal() { seal(held_.size()); }

void free_space::seal(size_t count) {
  count = std::min(count, held_.size());
  sealed_.insert(sealed_.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
}

void free_space::seal_region(uint64_t offset, uint64_t length) {
  if (length > 0) sealed_.emplace_back(offset, length);
}

namespace {

// The union of `regions`, as sorted disjoint [from, to) pairs.
std::vector<std::pair<uint64_t, uint64_t>> merged(std::vector<file_region> regions) {
  std::sort(regions.begin(), regions.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto &[offset, length] : regions) {
    if (length == 0) continue;
    if (!out.empty() && offset <= out.back().second)
      out.back().second = std::max(out.back().second, offset + length);
    else
      out.emplace_back(offset, offset + length);
  }
  return out;
}

}  // namespace

void free_space::release_sealed() {
  // Sealed regions may overlap (a journal and the forms inside it): their
  // union is freed once, except where a region still held (a form that the
  // live journal superseded) or a live one lies.
  const auto held = merged(held_);
  for (const auto &[from, to] : merged(sealed_)) {
    uint64_t cursor = from;
    for (auto it = std::lower_bound(held.begin(), held.end(), std::make_pair(from, uint64_t{0}),
                                    [](const auto &a, const auto &b) { return a.second <= b.first; });
         it != held.end() && it->first < to; ++it) {
      if (it->first > cursor) free_uncovered(cursor, it->first);
      cursor = std::max(cursor, it->second);
    }
    if (cursor < to) free_uncovered(cursor, to);
  }
  sealed_.clear();
}

void free_space::free_uncovered(uint64_t from, uint64_t to) {
  // The header, the map, the cookie and the anchor before the data are
  // never free, whatever a held region claimed.
  from = std::max(from, data_start_);
  to = std::min(to, end_);
  if (from >= to) return;
  // Live regions are at most longest_live_ long, so only those starting
  // that far before the range can reach into it.  Bytes already free are
  // skipped as well.
  uint64_t cursor = from;
  const auto skip_free = [&](uint64_t limit) {
    while (cursor < limit) {
      auto f = free_.upper_bound(cursor);
      if (f != free_.begin()) {
        auto p = std::prev(f);
        if (p->first + p->second > cursor) {
          cursor = std::min(limit, p->first + p->second);
          continue;
        }
      }
      const uint64_t stop = f != free_.end() ? std::min(limit, f->first) : limit;
      add_free(cursor, stop - cursor);
      cursor = stop;
    }
  };
  live_.visit_from(from > longest_live_ ? from - longest_live_ : 0, [&](const file_region &live) {
    if (live.first >= to) return false;
    const uint64_t a = live.first, b = live.first + live.second;
    if (b > cursor) {
      if (a > cursor) skip_free(a);
      cursor = std::max(cursor, b);
    }
    return true;
  });
  if (cursor < to) skip_free(to);
}

}  // namespace diskimage
