// Best-fit placement over the free regions of a writable image.
#include "diskimage/free_space.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace diskimage {

namespace {

// Index keys.  By offset: offset x 2^20 + length, the length capped at
// kLong (a long region's length is in long_).  By length: length x 2^44 +
// offset, for regions shorter than kLong.  Offsets are below 2^44, as every
// offset a map entry can name.
constexpr unsigned kLengthBits = 20;
constexpr unsigned kOffsetBits = 44;
constexpr uint64_t kLong = (uint64_t{1} << kLengthBits) - 1;
constexpr uint64_t kOffsetEnd = uint64_t{1} << kOffsetBits;

uint64_t offset_key(uint64_t offset, uint64_t length) {
  assert(offset < kOffsetEnd);
  return offset << kLengthBits | std::min(length, kLong);
}
uint64_t key_offset(uint64_t key) { return key >> kLengthBits; }
uint64_t key_length(uint64_t key) { return key & kLong; }
uint64_t length_key(uint64_t length, uint64_t offset) {
  assert(length < kLong && offset < kOffsetEnd);
  return length << kOffsetBits | offset;
}
uint64_t length_key_offset(uint64_t key) { return key & (kOffsetEnd - 1); }
uint64_t length_key_length(uint64_t key) { return key >> kOffsetBits; }

// The union of `regions`, as sorted disjoint [from, to) ranges; touching
// ones become one.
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

free_space::free_space(const std::vector<block_map_entry> &map, uint64_t data_start, uint64_t end,
                       const std::vector<file_region> &kept, const std::vector<file_region> &held)
    : data_start_(data_start), end_(end), floor_(end), indexed_from_(kLong) {
  // The live regions in file order (a kept region in pieces a key holds),
  // and the held ones apart (a few).
  std::vector<uint64_t> live;
  live.reserve(kept.size() + static_cast<size_t>(std::count_if(
                                 map.begin(), map.end(), [](const block_map_entry &e) { return e.present(); })));
  for (auto [offset, length] : kept) {
    while (length > 0 && offset < kOffsetEnd) {
      const uint64_t piece = std::min(length, kLong);
      live.push_back(offset_key(offset, piece));
      offset += piece;
      length -= piece;
    }
  }
  for (const block_map_entry &e : map)
    if (e.present() && e.length > 0) live.push_back(offset_key(e.offset, e.length));
  std::sort(live.begin(), live.end());
  std::vector<file_region> others;
  for (const file_region &r : held) {
    if (r.second > 0) others.push_back(r);
    hold(r.first, r.second);
  }
  std::sort(others.begin(), others.end());
  // Free: whatever neither covers, between the start of the data and its end.
  ranges gaps;
  uint64_t covered = data_start;  // everything before this is header, map, live or held
  const auto cover = [&](uint64_t offset, uint64_t length) {
    longest_live_ = std::max(longest_live_, length);
    if (offset > covered && covered < end_) gaps.emplace_back(covered, std::min(offset, end_));
    covered = std::max(covered, offset + length);
  };
  auto l = live.begin();
  auto o = others.begin();
  while (l != live.end() || o != others.end()) {
    if (o == others.end() || (l != live.end() && file_region{key_offset(*l), key_length(*l)} < *o)) {
      cover(key_offset(*l), key_length(*l));
      ++l;
    } else {
      cover(o->first, o->second);
      ++o;
    }
  }
  if (covered < end_) gaps.emplace_back(covered, end_);
  live_.assign_sorted(live);
  add_free_sorted(gaps);
}

void free_space::set_floor(uint64_t floor) { floor_ = floor; }

file_region free_space::region_of(uint64_t key) const {
  const uint64_t offset = key_offset(key);
  const uint64_t length = key_length(key);
  if (length < kLong) return {offset, length};
  return {offset, long_.at(offset)};
}

void free_space::index_lengths_from(uint64_t length) {
  if (length >= indexed_from_) return;
  const uint64_t from = std::bit_floor(std::max<uint64_t>(length, 1));
  std::vector<uint64_t> keys;
  for (const uint64_t key : free_) {
    const uint64_t l = key_length(key);
    if (l >= from && l < indexed_from_) keys.push_back(length_key(l, key_offset(key)));
  }
  std::sort(keys.begin(), keys.end());
  by_length_.merge(keys, {});
  indexed_from_ = from;
}

std::optional<file_region> free_space::region_from_or_before(uint64_t offset) const {
  auto it = offset < kOffsetEnd ? free_.upper_bound(offset_key(offset, kLong)) : free_.end();
  if (it == free_.begin()) return std::nullopt;
  return region_of(*--it);
}

std::optional<uint64_t> free_space::account(file_region r, bool adding) {
  const auto [offset, length] = r;
  free_total_ = adding ? free_total_ + length : free_total_ - length;
  if (length >= kLong) {
    if (adding) {
      long_.emplace(offset, length);
      long_by_length_.emplace(length, offset);
    } else {
      long_.erase(offset);
      long_by_length_.erase({length, offset});
    }
    return std::nullopt;
  }
  if (length < indexed_from_) return std::nullopt;
  return length_key(length, offset);
}

void free_space::insert_region(file_region r) {
  if (r.second == 0) return;
  free_.insert(offset_key(r.first, r.second));
  if (const std::optional<uint64_t> key = account(r, true)) by_length_.insert(*key);
}

void free_space::erase_region(file_region r) {
  free_.erase(offset_key(r.first, r.second));
  if (const std::optional<uint64_t> key = account(r, false)) by_length_.erase(*key);
}

void free_space::add_free(uint64_t offset, uint64_t length) {
  if (length > 0) add_free_sorted({{offset, offset + length}});
}

void free_space::add_free_sorted(const ranges &gained) {
  // The chains of gained ranges and free regions that touch: each becomes
  // one region, in place of the regions in it.
  std::vector<file_region> added, removed;
  for (size_t i = 0; i < gained.size();) {
    // No entry can name bytes from 2^44 on: they are never free.
    auto [from, to] = gained[i++];
    to = std::min(to, kOffsetEnd);
    if (from >= to) continue;
    auto it = free_.lower_bound(offset_key(from, 0));
    if (it != free_.begin()) {
      auto before = it;
      const file_region r = region_of(*--before);
      if (r.first + r.second >= from) {
        removed.push_back(r);
        from = r.first;
        to = std::max(to, r.first + r.second);
      }
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (; it != free_.end() && key_offset(*it) <= to; ++it, grew = true) {
        const file_region r = region_of(*it);
        removed.push_back(r);
        to = std::max(to, r.first + r.second);
      }
      for (; i < gained.size() && gained[i].first <= to; ++i, grew = true)
        to = std::max(to, std::min(gained[i].second, kOffsetEnd));
    }
    added.emplace_back(from, to - from);
  }
  // A region that ends the data, above the floor, gives its bytes back to
  // the end instead.
  if (!added.empty() && added.back().first + added.back().second == end_ && added.back().first >= floor_) {
    end_ = added.back().first;
    added.pop_back();
  }
  // Into the indexes, each in one merge.  The removed first: a long region
  // may go and come back at the same offset.
  std::vector<uint64_t> add_keys, remove_keys, add_lengths, remove_lengths;
  add_keys.reserve(added.size());
  remove_keys.reserve(removed.size());
  for (const file_region &r : removed) {
    remove_keys.push_back(offset_key(r.first, r.second));
    if (const std::optional<uint64_t> key = account(r, false)) remove_lengths.push_back(*key);
  }
  for (const file_region &r : added) {
    add_keys.push_back(offset_key(r.first, r.second));
    if (const std::optional<uint64_t> key = account(r, true)) add_lengths.push_back(*key);
  }
  std::sort(add_lengths.begin(), add_lengths.end());
  std::sort(remove_lengths.begin(), remove_lengths.end());
  free_.merge(add_keys, remove_keys);
  by_length_.merge(add_lengths, remove_lengths);
}

void free_space::take_free(file_region region, uint64_t offset, uint64_t length) {
  const auto [start, size] = region;
  assert(start <= offset && offset + length <= start + size);
  // What is left of the region touches no other free region.
  erase_region(region);
  insert_region({start, offset - start});
  insert_region({offset + length, start + size - (offset + length)});
}

std::optional<uint64_t> free_space::take(uint32_t length) {
  index_lengths_from(length);
  file_region fit;
  const auto short_fit = length < kLong ? by_length_.lower_bound(length_key(length, 0)) : by_length_.end();
  if (short_fit != by_length_.end()) {
    fit = {length_key_offset(*short_fit), length_key_length(*short_fit)};
  } else if (const auto long_fit = long_by_length_.lower_bound({length, 0}); long_fit != long_by_length_.end()) {
    fit = {long_fit->second, long_fit->first};
  } else {
    return std::nullopt;
  }
  take_free(fit, fit.first, length);
  return fit.first;
}

bool free_space::take_at(uint64_t offset, uint64_t length) {
  const std::optional<file_region> r = region_from_or_before(offset);
  if (!r || offset + length > r->first + r->second) return false;
  take_free(*r, offset, length);
  return true;
}

std::optional<uint64_t> free_space::append(uint64_t length, uint64_t limit) {
  if (end_ > limit || length > limit - end_) return std::nullopt;
  const uint64_t offset = end_;
  end_ += length;
  return offset;
}

void free_space::give_back(uint64_t offset, uint64_t length) {
  if (offset + length != end_ || offset < floor_) {
    add_free(offset, length);
    return;
  }
  end_ = offset;
  // The data may now end in free space: pull the end back over it.
  const std::optional<file_region> last = region_from_or_before(end_);
  if (last && last->first + last->second == end_ && last->first >= floor_) {
    erase_region(*last);
    end_ = last->first;
  }
}

void free_space::retreat_to_floor(uint64_t floor) {
  floor_ = floor;
  // Free regions never touch, so one at most ends the data.
  const std::optional<file_region> last = region_from_or_before(end_);
  if (!last || last->first + last->second != end_ || end_ <= floor_) return;
  const uint64_t start = std::max(last->first, floor_);
  take_free(*last, start, end_ - start);
  end_ = start;
}

uint64_t free_space::end_without(const std::vector<file_region> &also_free) const {
  uint64_t end = end_;
  for (bool moved = true; moved && end > data_start_;) {
    moved = false;
    // A free region ends at `end` when the last one starting before it does.
    if (const std::optional<file_region> r = region_from_or_before(end - 1);
        r && r->first + r->second == end) {
      end = r->first;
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
  std::vector<file_region> out;
  out.reserve(free_.size());
  for (const uint64_t key : free_) out.push_back(region_of(key));
  return out;
}

void free_space::replace(block_map_entry old, block_map_entry now) {
  if (now.present() && now.length > 0) {
    live_.insert(offset_key(now.offset, now.length));
    longest_live_ = std::max<uint64_t>(longest_live_, now.length);
  }
  if (!old.present()) return;
  // Drop one live record of the old region; its bytes wait in held_.
  if (old.length > 0) live_.erase(offset_key(old.offset, old.length));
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

free_space::ranges free_space::uncovered(const ranges &pieces) const {
  // One sweep over the live regions from the first piece on: `reach` is
  // the farthest end of those starting before the sweep's place.  Live
  // regions are at most longest_live_ long, so one starting that far
  // before a piece cannot reach into it: the sweep skips ahead over such.
  ranges out;
  uint64_t reach = 0;
  auto it = live_.end();
  bool sought = false;
  for (const auto &[from, to] : pieces) {
    const uint64_t window = from > longest_live_ ? from - longest_live_ : 0;
    if (!sought || (it != live_.end() && key_offset(*it) < window)) {
      it = live_.lower_bound(offset_key(std::min(window, kOffsetEnd - 1), 0));
      sought = true;
    }
    for (uint64_t at = from; at < to;) {
      for (; it != live_.end() && key_offset(*it) <= at; ++it)
        reach = std::max(reach, key_offset(*it) + key_length(*it));
      if (reach > at) {
        at = reach;
        continue;
      }
      const uint64_t next = it != live_.end() ? std::min(to, key_offset(*it)) : to;
      out.emplace_back(at, next);
      at = next;
    }
  }
  return out;
}

void free_space::release_sealed() {
  // Sealed regions may overlap (a journal and the forms inside it): their
  // union is freed once, except where a region still held (a form that the
  // live journal superseded) or a live one lies.  The header, the map, the
  // cookie and the anchor before the data are never free, whatever a held
  // region claimed.
  const auto held = merged(held_);
  ranges pieces;
  auto h = held.begin();
  for (auto [from, to] : merged(std::move(sealed_))) {
    from = std::max(from, data_start_);
    to = std::min(to, end_);
    while (h != held.end() && h->second <= from) ++h;
    for (auto k = h; from < to; ++k) {
      const uint64_t stop = k != held.end() ? std::min(to, k->first) : to;
      if (stop > from) pieces.emplace_back(from, stop);
      if (k == held.end()) break;
      from = std::max(from, k->second);
    }
  }
  sealed_.clear();
  add_free_sorted(uncovered(pieces));
}

}  // namespace diskimage
