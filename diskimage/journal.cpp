// Replay, store and flush of the write-ahead journal (journal.h).
#include "diskimage/journal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "diskimage/block_store.h"
#include "diskimage/file_io.h"
#include "diskimage/free_space.h"
#include "diskimage/journal_format.h"

namespace diskimage {
namespace {

// A journal that has stored a part of the image's data is flushed: by the
// store that crossed its bound, or for a maintained handle by
// diskimage_maintain() beside the writes.  An open after a crash then
// replays a bounded amount, and the space that rewrites free (held until
// the flush after the one that ended its journal) stays a small part of
// the file: some two journals' worth.  The bound is this part of the data
// when a session begins, between a floor (small images) and a ceiling.
constexpr uint64_t kJournalPartDivisor = 40;
constexpr uint64_t kJournalFloor = uint64_t{8} << 20;
constexpr uint64_t kJournalCeiling = uint64_t{64} << 20;
// ... or a record for every this many bytes of the bound (compressible
// data stores few bytes a record): 32,768 records under the ceiling.
constexpr uint32_t kRecordCeiling = 32768;
constexpr uint64_t kBytesPerRecordBound = kJournalCeiling / kRecordCeiling;
// A maintained handle's journal past this many times the ceiling (of
// bytes, or of records) is flushed by its store all the same, and new
// writes wait for a flush running beside them.  Not scaled with the
// bound: a flush beside a stream of rewrites takes a while, and a writer
// that waited for it at twice a small bound would wait for every one.
constexpr uint32_t kHardFactor = 2;
// Map entries between two changed ones that a flush rewrites unchanged
// rather than start another write.
constexpr uint32_t kEntryGap = 64;
// Bytes of map entries a flush writes in one transfer, at most.
constexpr size_t kEntryWriteBytes = size_t{1} << 20;
// Record bytes journal_store_blocks() writes in one transfer, at most.
constexpr size_t kRunBytes = size_t{1} << 20;
// A free region this large takes the next journal, so that records do not
// make the file grow once rewrites have left space behind.
constexpr uint32_t kJournalRegion = 16u << 10;

// The bound of the journals of a session whose image holds `data` bytes.
void set_journal_bound(journal_state &j, uint64_t data) {
  j.bound_bytes = std::clamp(data / kJournalPartDivisor, kJournalFloor, kJournalCeiling);
  j.bound_records = static_cast<uint32_t>(j.bound_bytes / kBytesPerRecordBound);
}

// The journal has grown to where it is flushed.
bool journal_full(const journal_state &j) {
  return j.stored_bytes > j.bound_bytes || j.records >= j.bound_records;
}

// ... and to where its stores flush it even on a maintained handle.
bool journal_over_hard_limit(const journal_state &j) {
  return j.stored_bytes > kHardFactor * kJournalCeiling || j.records >= kHardFactor * kRecordCeiling;
}

// A journal's generation: random, so that no stored data (which a guest
// may have written) can pass for one of its records.
uint64_t new_generation() {
  static thread_local std::mt19937_64 mix{std::random_device{}()};
  uint64_t g;
  do g = mix(); while (g == 0);
  return g;
}

uint64_t anchor_end(const diskimage_header &header) {
  return anchor_offset(header) + kAnchorBytes;
}

bool overlaps_anchor(const diskimage_header &header, block_map_entry e) {
  return e.present() && e.offset < anchor_end(header) &&
         uint64_t{e.offset} + e.length > anchor_offset(header);
}

// Sequence numbers compare as serial numbers (modulo 2^64): the anchor a
// flush writes after a slot at 2^64 - 1 has sequence 0, and counts.
bool sequence_after(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b) > 0; }

// The slot that counts, if any.
std::optional<std::pair<anchor_slot, uint32_t>> read_anchor(diskimage_handle &h) {
  std::array<uint8_t, kAnchorBytes> bytes{};
  if (read_exact(h.file.get(), anchor_offset(h.header), kAnchorBytes, bytes.data()) !=
      DISKIMAGE_ERR_NONE)
    return std::nullopt;
  std::optional<std::pair<anchor_slot, uint32_t>> best;
  for (uint32_t s = 0; s < kAnchorSlots; ++s) {
    anchor_slot slot;
    const auto part = std::span<const uint8_t, kAnchorSlotBytes>(
        bytes.data() + size_t{s} * kAnchorSlotBytes, kAnchorSlotBytes);
    if (decode_anchor(part, slot) && (!best || sequence_after(slot.sequence, best->first.sequence)))
      best = std::make_pair(slot, s);
  }
  return best;
}

// The stored form an entry names matches its checksum.
bool form_matches(diskimage_handle &h, block_map_entry e, uint32_t crc, std::vector<uint8_t> &buf) {
  buf.resize(e.length);
  if (read_exact(h.file.get(), e.offset, e.length, buf.data()) != DISKIMAGE_ERR_NONE) return false;
  return journal_crc(buf) == crc;
}

// A record that replay may apply: its block exists, its entry is one the
// block store can use and lies clear of the anchor, and an inline form is
// where the record says.
bool record_usable(const diskimage_handle &h, const journal_record &r, uint64_t at) {
  if (r.block >= h.header.total_blocks) return false;
  // A block made absent: an all-zero entry naming no form at all.
  if (!r.entry.present()) return r.form_crc == 0 && r.inline_length == 0;
  if (check_entry(h.header, r.entry, nullptr) != DISKIMAGE_ERR_NONE) return false;
  if (r.entry.offset < anchor_end(h.header)) return false;
  if (r.inline_length != 0 &&
      (r.entry.offset != at + kRecordBytes || r.entry.length != r.inline_length))
    return false;
  return true;
}

// Replay reads the journal through a window of sequential reads: records
// and the forms inside them come from memory, and the file is read again
// only where the journal leaves the window.  A read that goes on where the
// last one ended reads twice as far ahead (up to 1 MiB); one elsewhere (a
// link) starts small again, so a journal of links to scattered records
// reads little more than its records.
class journal_reader {
 public:
  explicit journal_reader(diskimage_file *file) : file_(file) {}

  // The `count` bytes at `offset`; shorter when the file ends first.
  std::span<const uint8_t> bytes(uint64_t offset, uint32_t count) {
    if (offset < from_ || offset + count > from_ + window_.size()) fill(offset, count);
    const uint64_t skip = offset - from_;
    const uint64_t have = window_.size() > skip ? window_.size() - skip : 0;
    return std::span<const uint8_t>(window_).subspan(static_cast<size_t>(std::min<uint64_t>(skip, window_.size())),
                                                     static_cast<size_t>(std::min<uint64_t>(have, count)));
  }

 private:
  static constexpr uint32_t kFirstAhead = 512;
  static constexpr uint32_t kMostAhead = 1u << 20;

  void fill(uint64_t offset, uint32_t count) {
    const bool onward = offset >= from_ && offset <= from_ + window_.size();
    ahead_ = onward ? std::min(ahead_ * 2, kMostAhead) : kFirstAhead;
    const auto read = file_ops().read;
    const uint32_t want = count + ahead_;
    window_.resize(want);
    const uint32_t got = read != nullptr ? read(file_, offset, want, window_.data()) : 0;
    window_.resize(std::min(got, want));
    from_ = offset;
  }

  diskimage_file *file_;
  uint64_t from_ = 0;
  uint32_t ahead_ = kFirstAhead;
  std::vector<uint8_t> window_;
};

// The bytes a journal's records and forms take: each byte belongs to one
// record or one form at most, which no writer's journal ever breaks.  So
// replay reads and checks every byte of the file at most once, and a
// journal of a file of S bytes holds fewer than S / 48 records.
class byte_claims {
 public:
  // Claims [offset, offset + length): false (nothing claimed) when some of
  // it is claimed already.
  bool claim(uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    // The common case: the record right after the last one claimed grows
    // that claim in place.
    if (last_ != claimed_.end() && last_->second == offset) {
      const auto next = std::next(last_);
      if (next != claimed_.end() && next->first < offset + length) return false;
      last_->second = offset + length;
      return true;
    }
    auto next = claimed_.lower_bound(offset);
    if (next != claimed_.end() && next->first < offset + length) return false;
    if (next != claimed_.begin() && std::prev(next)->second > offset) return false;
    last_ = claimed_.emplace_hint(next, offset, offset + length);
    return true;
  }

 private:
  std::map<uint64_t, uint64_t> claimed_;  // start -> end, disjoint
  std::map<uint64_t, uint64_t>::iterator last_ = claimed_.end();  // the last claim made
};

// Map entries as they were when a flush began, encoded, in runs: what the
// flush writes into the map in place.
struct entry_run {
  uint32_t first = 0;
  std::vector<uint8_t> bytes;  // kEntrySize per block from `first` on
};

// The in-memory entries of the blocks the journal changed, in runs of
// blocks close together (the entries between them, unchanged, included).
std::vector<entry_run> entry_snapshot(const diskimage_handle &h) {
  std::vector<uint32_t> sorted = h.journal.touched;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<entry_run> runs;
  for (size_t i = 0; i < sorted.size();) {
    size_t k = i;
    while (k + 1 < sorted.size() && sorted[k + 1] - sorted[k] <= kEntryGap) ++k;
    entry_run run;
    run.first = sorted[i];
    run.bytes.resize(size_t{sorted[k] - sorted[i] + 1} * kEntrySize);
    for (uint32_t b = sorted[i]; b <= sorted[k]; ++b)
      store_entry(run.bytes.data() + size_t{b - run.first} * kEntrySize, h.map[b]);
    runs.push_back(std::move(run));
    i = k + 1;
  }
  return runs;
}

// Writes a snapshot into the map in place.  Touches nothing of the handle
// but its file: a journal flush beside the writes calls it unlocked.
diskimage_error write_entries(diskimage_handle &h, const std::vector<entry_run> &runs) {
  for (const entry_run &run : runs) {
    for (size_t done = 0; done < run.bytes.size();) {
      const size_t n = std::min(run.bytes.size() - done, kEntryWriteBytes);
      h.sync.note_write();
      if (diskimage_error rc = write_exact(h.file.get(), entry_offset(h.header, run.first) + done,
                                           static_cast<uint32_t>(n), run.bytes.data() + done);
          rc)
        return rc;
      done += n;
    }
  }
  return DISKIMAGE_ERR_NONE;
}

// A sync round that begins now (group_sync.h).
diskimage_error sync_round(diskimage_handle &h) { return h.sync.round(h.file.get()); }

// The space the last flush sealed is free once a sync after its anchor
// succeeded.  The caller holds store_mutex.
void release_if_durable(diskimage_handle &h) {
  journal_state &j = h.journal;
  if (!h.space || j.sealed_round == 0 || h.sync.durable_round() < j.sealed_round) return;
  h.space->release_sealed();
  j.sealed_round = 0;
}

// Writes an anchor naming an empty journal of generation `generation` at
// `start` into slot `slot` (the other slot, when `both`, is cleared).
diskimage_error write_anchor(diskimage_handle &h, uint32_t slot, uint64_t sequence,
                             uint64_t generation, uint64_t start, uint64_t region_end, bool both) {
  std::array<uint8_t, kAnchorBytes> bytes{};
  const auto part = std::span<uint8_t, kAnchorSlotBytes>(
      bytes.data() + size_t{slot} * kAnchorSlotBytes, kAnchorSlotBytes);
  encode_anchor(anchor_slot{sequence, generation, start}, part);
  const uint64_t at = anchor_offset(h.header) + (both ? 0 : uint64_t{slot} * kAnchorSlotBytes);
  const uint8_t *from = both ? bytes.data() : part.data();
  h.sync.note_write();
  if (diskimage_error rc = write_exact(h.file.get(), at, both ? kAnchorBytes : kAnchorSlotBytes, from);
      rc)
    return rc;
  h.journal.anchor_slot = slot;
  h.journal.anchor_sequence = sequence;
  h.journal.generation = generation;
  h.journal.own_generation = true;
  h.journal.start = start;
  h.journal.tail = start;
  h.journal.region_end = region_end;
  h.journal.regions.clear();
  if (region_end != 0) h.journal.regions.emplace_back(start, region_end - start);
  h.journal.end_part = start;
  h.journal.records = 0;
  h.journal.record_at.clear();
  h.journal.stored_bytes = 0;
  h.journal.touched.clear();
  return DISKIMAGE_ERR_NONE;
}

diskimage_error start_next_journal(diskimage_handle &h,
                                   const std::vector<journal_state::record_copy> &copies,
                                   size_t held_cut);

// The steps of a session's beginning (journal_state::begin_stage), each a
// few writes that need the sync after the step before it.  The copies of
// the blocks under the anchor are durable before their entries in place
// name them, and those entries before the anchor goes over the blocks' old
// bytes; the anchor is durable before the flag that makes readers trust it
// when bytes lay where it goes; an earlier session's records are durable
// before the map in place takes their entries, and that map before the
// anchor of the next journal; and the anchor this session's records follow
// is durable before its first store, so that no journal before it is
// reachable when that store reuses their bytes.
using stage = journal_state::begin_stage;

// Copies the blocks stored where the anchor goes to the end of the data;
// the map in memory names the copies (the same bytes) at once.
diskimage_error copy_from_under_anchor(diskimage_handle &h) {
  journal_state &j = h.journal;
  uint64_t tail = std::max(h.end_of_data, anchor_end(h.header));
  std::vector<uint8_t> form;
  for (uint32_t b = 0; b < h.map.size(); ++b) {
    const block_map_entry e = h.map[b];
    if (!overlaps_anchor(h.header, e)) continue;
    if (tail + e.length > kOffsetLimit) return DISKIMAGE_ERR_WRITE_FAILED;
    form.resize(e.length);
    if (diskimage_error rc = read_exact(h.file.get(), e.offset, e.length, form.data()); rc) return rc;
    h.sync.note_write();
    if (diskimage_error rc = write_exact(h.file.get(), tail, e.length, form.data()); rc) return rc;
    // Kept until its entry is in place, also across a failed attempt.
    j.moved.push_back(b);
    tail += e.length;
    // A later attempt must not write over the copy.
    publish(h, [&] {
      h.map[b] = block_map_entry{tail - e.length, e.length};
      h.end_of_data = tail;
      h.cache->erase(b);
    });
  }
  return DISKIMAGE_ERR_NONE;
}

// Writes the anchor of an empty journal of a new generation at the end of
// the data, into both slots, and the flag; the image has a journal from
// then on.
diskimage_error anchor_new_journal(diskimage_handle &h, bool flag_too) {
  const uint64_t tail = std::max(h.end_of_data, anchor_end(h.header));
  publish(h, [&] { h.end_of_data = tail; });
  if (diskimage_error rc = write_anchor(h, 0, 1, new_generation(), tail, 0, true); rc) return rc;
  return flag_too ? mark_flags(h, DISKIMAGE_FLAG_JOURNAL) : DISKIMAGE_ERR_NONE;
}

// The live journal is an earlier session's: records that session began to
// write past its tail (a run whose first record never reached the file)
// would read as this session's if it went on with the same generation.  Or
// the journal does not end the data (it lay in a region whose size is not
// recorded, or a hostile file stores a form past it).  Either way a new
// journal of a new generation starts at the end.
bool journal_is_someone_elses(const diskimage_handle &h) {
  return !h.journal.own_generation || h.journal.tail < h.end_of_data;
}

// The free space of a handle whose journal is in place: every byte that no
// entry, the anchor or the live journal holds.  The caller holds
// store_mutex.
std::unique_ptr<free_space> begun_space(const diskimage_handle &h) {
  const std::vector<file_region> kept = {{anchor_offset(h.header), kAnchorBytes}};
  // The live journal's bytes: the regions it filled and its last part.
  std::vector<file_region> held = h.journal.regions;
  held.emplace_back(h.journal.end_part, h.journal.tail - h.journal.end_part);
  return std::make_unique<free_space>(h.map, data_start(h.header), h.journal.tail, kept, held);
}

// The next step of the beginning; `begun` once the last is done (the free
// space known).  The caller holds store_mutex and none of h's lock, and the
// sync the previous step asked for (journal.begin_round) has succeeded.
diskimage_error begin_step(diskimage_handle &h, bool &begun) {
  journal_state &j = h.journal;
  begun = false;
  switch (j.next_step) {
    case stage::start:
      if (j.active) {
        // An earlier session's records are made durable first, then moved
        // into the map in place.
        j.next_step = !journal_is_someone_elses(h) ? stage::settled
                      : j.records != 0             ? stage::flushing
                                                   : stage::flushed;
        break;
      }
      if (diskimage_error rc = copy_from_under_anchor(h); rc) return rc;
      if (!j.moved.empty()) {
        j.next_step = stage::copied;
        break;
      }
      j.next_step = stage::entries_written;
      [[fallthrough]];
    case stage::entries_written: {
      // Bytes may already lie where the anchor goes: then the anchor must
      // be on the disk before the flag that makes readers trust it.
      const bool careful = h.end_of_data > anchor_offset(h.header);
      if (diskimage_error rc = anchor_new_journal(h, !careful); rc) return rc;
      j.next_step = careful ? stage::anchored : stage::settled;
      if (!careful) j.active = true;
      break;
    }
    case stage::copied:
      for (const uint32_t b : j.moved) {
        h.sync.note_write();
        if (diskimage_error rc = write_map_entries(h, b, 1); rc) return rc;
      }
      j.moved.clear();
      j.next_step = stage::entries_written;
      break;
    case stage::anchored:
      if (diskimage_error rc = mark_flags(h, DISKIMAGE_FLAG_JOURNAL); rc) return rc;
      j.active = true;
      j.next_step = stage::settled;
      break;
    case stage::flushing:
      if (diskimage_error rc = write_entries(h, entry_snapshot(h)); rc) return rc;
      j.next_step = stage::flushed;
      break;
    case stage::flushed:
      if (j.records != 0) {
        if (diskimage_error rc = start_next_journal(h, {}, 0); rc) return rc;
      }
      if (journal_is_someone_elses(h)) {
        const uint32_t slot = 1 - j.anchor_slot;
        if (diskimage_error rc = write_anchor(h, slot, j.anchor_sequence + 1, new_generation(),
                                              h.end_of_data, 0, false);
            rc)
          return rc;
      }
      j.next_step = stage::settled;
      break;
    case stage::settled:
      h.space = begun_space(h);
      publish(h, [&] { h.end_of_data = h.space->end(); });
      set_journal_bound(j, h.end_of_data - data_start(h.header) - h.space->free_bytes());
      j.next_step = stage::start;
      j.begin_round = 0;
      begun = true;
      return DISKIMAGE_ERR_NONE;
  }
  // Every step but the last asks for a sync after its writes.
  j.begin_round = h.sync.next_round();
  return DISKIMAGE_ERR_NONE;
}

// The sync the next step waits for has succeeded.
bool begin_step_ready(const diskimage_handle &h) {
  return h.journal.begin_round == 0 || h.sync.durable_round() >= h.journal.begin_round;
}

// Before a handle's first store: the journal in place, the anchor durable
// (so that journals before it are unreachable), and the free space known.
// The caller holds store_mutex, across the syncs; it goes on from wherever
// a beginning beside the writes left off.
diskimage_error begin_journal(diskimage_handle &h) {
  for (bool begun = false; !begun;) {
    if (!begin_step_ready(h)) {
      if (diskimage_error rc = sync_round(h); rc) return rc;
    }
    if (diskimage_error rc = begin_step(h, begun); rc) return rc;
  }
  return DISKIMAGE_ERR_NONE;
}

// Ends a full region with a link record naming the next place of the
// journal: another free region, or the end of the data.
diskimage_error link_region(diskimage_handle &h) {
  journal_state &j = h.journal;
  free_space &space = *h.space;
  uint64_t next = 0, next_end = 0;
  if (const std::optional<uint64_t> region = space.take(kJournalRegion)) {
    next = *region;
    next_end = next + kJournalRegion;
  } else {
    next = space.end();
  }
  journal_record r;
  r.generation = j.generation;
  r.number = j.records;
  r.block = kLinkBlock;
  r.entry = block_map_entry{next, 0};
  std::array<uint8_t, kRecordBytes> bytes;
  encode_record(r, bytes);
  h.sync.note_write();
  if (diskimage_error rc = write_exact(h.file.get(), j.tail, kRecordBytes, bytes.data()); rc) {
    if (next_end != 0) space.give_back(next, kJournalRegion);
    return rc;
  }
  ++j.records;
  j.record_at.push_back(j.tail);
  j.tail = next;
  j.region_end = next_end;
  if (next_end != 0) {
    j.regions.emplace_back(next, kJournalRegion);
  } else {
    j.end_part = next;
    space.set_floor(next);
  }
  return DISKIMAGE_ERR_NONE;
}

}  // namespace

diskimage_error replay_journal(diskimage_handle &h) {
  h.journal = journal_state{};
  if ((h.header.flags & DISKIMAGE_FLAG_JOURNAL) == 0) return DISKIMAGE_ERR_NONE;
  // A block stored where the anchor would be means the anchor is not
  // there: the image is treated as one without a journal.
  for (const block_map_entry &e : h.map)
    if (overlaps_anchor(h.header, e)) return DISKIMAGE_ERR_NONE;
  const auto anchor = read_anchor(h);
  if (!anchor) return DISKIMAGE_ERR_NONE;
  const anchor_slot &slot = anchor->first;
  if (slot.start < anchor_end(h.header) || slot.start >= kOffsetLimit) return DISKIMAGE_ERR_NONE;
  // The journal starts inside the file (or where it ends).
  if (uint8_t last = 0; read_exact(h.file.get(), slot.start - 1, 1, &last) != DISKIMAGE_ERR_NONE)
    return DISKIMAGE_ERR_NONE;
  journal_state &j = h.journal;
  j.active = true;
  j.anchor_sequence = slot.sequence;
  j.anchor_slot = anchor->second;
  j.generation = slot.generation;
  j.start = slot.start;
  j.end_part = slot.start;
  uint64_t at = slot.start;
  try {
    journal_reader reader(h.file.get());
    byte_claims claims;
    std::vector<uint8_t> form;
    for (;;) {
      const std::span<const uint8_t> bytes = reader.bytes(at, kRecordBytes);
      journal_record r;
      if (bytes.size() != kRecordBytes) break;
      if (!decode_record(bytes.first<kRecordBytes>(), r) || r.generation != j.generation ||
          r.number != j.records)
        break;
      if (r.block == kLinkBlock) {
        if (r.entry.offset < anchor_end(h.header) || r.entry.length != 0) break;
        if (!claims.claim(at, kRecordBytes)) break;
        ++j.records;
        j.record_at.push_back(at);
        // The part this link ends was a region the journal took: its bytes
        // stay held until the next flush's anchor is durable.
        j.regions.emplace_back(j.end_part, at + kRecordBytes - j.end_part);
        at = r.entry.offset;
        j.end_part = at;
        continue;
      }
      if (!record_usable(h, r, at)) break;
      if (!claims.claim(at, kRecordBytes + uint64_t{r.inline_length})) break;
      if (r.inline_length != 0) {
        const std::span<const uint8_t> inline_form = reader.bytes(at + kRecordBytes, r.inline_length);
        if (inline_form.size() != r.inline_length || journal_crc(inline_form) != r.form_crc) break;
      } else if (r.entry.present()) {
        if (!claims.claim(r.entry.offset, r.entry.length) ||
            !form_matches(h, r.entry, r.form_crc, form))
          break;
      }
      h.map[r.block] = r.entry;
      j.touched.push_back(r.block);
      ++j.records;
      j.record_at.push_back(at);
      at += kRecordBytes + r.inline_length;
    }
  } catch (const std::bad_alloc &) {
    return DISKIMAGE_ERR_NO_MEMORY;
  }
  j.tail = at;
  return DISKIMAGE_ERR_NONE;
}

namespace {

// One record of a run laid out by journal_store_blocks(), not yet applied.
struct laid_record {
  uint32_t index = 0;
  block_map_entry entry;
  uint64_t at = 0;                // where the record goes
  uint64_t record_bytes = 0;      // with its form when inline
  std::optional<uint64_t> place;  // where the form went, when not inline
  bool callers_place = false;     // the item brought it
  uint32_t length = 0;
  uint32_t form_crc = 0;
};

// A thread's buffer for the records of a run, kept between calls.
std::vector<uint8_t> &run_buffer() {
  thread_local std::vector<uint8_t> buffer;
  return buffer;
}

// Gives back, last first, the places of records laid out but not applied.
// A record in a region goes nowhere else: the next one goes over it.
void give_back_run(free_space &space, bool in_region, const std::vector<laid_record> &run) {
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    if (!in_region) space.give_back(it->at, it->record_bytes);
    if (it->place && !it->callers_place) space.give_back(*it->place, it->length);
  }
}

// What holds after every applied run: the journal's records are counted
// and placed in order, its next record goes after the last, and a journal
// at the end of the data ends it.
void check_invariants([[maybe_unused]] const diskimage_handle &h) {
#ifdef DISKIMAGE_CHECK_INVARIANTS
  const journal_state &j = h.journal;
  const auto require = [](bool holds, const char *what) {
    if (!holds) {
      std::fprintf(stderr, "diskimage: journal invariant broken: %s\n", what);
      std::abort();
    }
  };
  require(j.records == j.record_at.size(), "a place for every record");
  require(j.record_at.empty() || j.record_at.back() < j.tail, "the tail after the last record");
  require(j.region_end == 0 || j.tail + kRecordBytes <= j.region_end, "room for the link in a region");
  require(j.region_end != 0 || j.tail == h.space->end(), "a journal at the end ends the data");
  require(h.end_of_data == h.space->end(), "the end of the data is the free space's");
#endif
}

// Lays out, writes and applies one run of `items` from the journal's tail:
// at the end of the data each record with its form inline unless a free
// region takes the form; in a region of its own records alone, up to the
// room its link needs, their forms in free space or at the end of the
// data.  A form that goes elsewhere is written at once (nothing refers to
// it until the run applies).  The records after the run's first go in one
// transfer, then the first: replay stops at a record that is not there, so
// until the first is in the file none of the run can be found, and a
// failure of either transfer leaves every block of the run as it was.
// `stored` counts the items applied; returns the first failure.
diskimage_error append_run(diskimage_handle &h, std::span<const block_store_item> items, size_t &stored) {
  journal_state &j = h.journal;
  free_space &space = *h.space;
  const bool in_region = j.region_end != 0;
  std::vector<uint8_t> &buffer = run_buffer();
  buffer.clear();
  std::vector<laid_record> run;
  diskimage_error laid = DISKIMAGE_ERR_NONE;
  uint64_t cursor = j.tail;  // the next record's place in a region
  for (size_t k = stored; k < items.size() && buffer.size() < kRunBytes; ++k) {
    if (in_region && cursor + 2 * kRecordBytes > j.region_end) break;  // the link's room
    const std::span<const uint8_t> form = items[k].stored;
    laid_record l;
    l.index = items[k].index;
    l.length = static_cast<uint32_t>(form.size());
    l.callers_place = items[k].place.has_value();
    if (l.callers_place) l.place = items[k].place;
    else if (l.length != 0) l.place = space.take(l.length);
    if (in_region && !l.place && l.length != 0) {
      l.place = space.append(l.length, kOffsetLimit);
      if (!l.place) {
        laid = DISKIMAGE_ERR_WRITE_FAILED;
        break;
      }
    }
    l.record_bytes = kRecordBytes + (l.place ? 0 : l.length);
    std::optional<uint64_t> at = cursor;
    if (!in_region) at = space.append(l.record_bytes, kOffsetLimit);
    if (!at) {
      if (l.place && !l.callers_place) space.give_back(*l.place, l.length);
      laid = DISKIMAGE_ERR_WRITE_FAILED;
      break;
    }
    l.at = *at;
    cursor = l.at + l.record_bytes;
    if (l.place) {
      l.entry = block_map_entry{*l.place, l.length};
      h.sync.note_write();
      if (laid = write_exact(h.file.get(), *l.place, l.length, form.data()); laid) {
        give_back_run(space, in_region, {l});
        break;
      }
    } else if (l.length != 0) {
      l.entry = block_map_entry{l.at + kRecordBytes, l.length};
    }
    journal_record r;
    r.generation = j.generation;
    r.number = j.records + static_cast<uint32_t>(run.size());
    r.block = l.index;
    r.form_crc = l.length != 0 ? journal_crc(form) : 0;
    l.form_crc = r.form_crc;
    r.entry = l.entry;
    r.inline_length = l.place ? 0 : l.length;
    const size_t from = buffer.size();
    buffer.resize(from + l.record_bytes);
    encode_record(r, std::span<uint8_t, kRecordBytes>(buffer.data() + from, kRecordBytes));
    if (r.inline_length != 0) std::memcpy(buffer.data() + from + kRecordBytes, form.data(), l.length);
    run.push_back(l);
  }
  if (run.empty()) return laid;
  h.sync.note_write();
  const uint64_t start = run.front().at;
  const uint64_t head = run.front().record_bytes;
  diskimage_error rc = DISKIMAGE_ERR_NONE;
  if (buffer.size() > head)
    rc = write_exact(h.file.get(), start + head, static_cast<uint32_t>(buffer.size() - head),
                     buffer.data() + head);
  if (rc == DISKIMAGE_ERR_NONE) rc = write_exact(h.file.get(), start, static_cast<uint32_t>(head), buffer.data());
  if (rc != DISKIMAGE_ERR_NONE) {
    give_back_run(space, in_region, run);
    return rc;
  }
  // The run goes in: readers see its entries from here on, and none that
  // could still use an entry it replaces is reading (the publication waited
  // for them), so the old bytes need only stay held until the next flush.
  std::vector<block_map_entry> old(run.size());
  publish(h, [&] {
    for (size_t k = 0; k < run.size(); ++k) {
      old[k] = h.map[run[k].index];
      h.map[run[k].index] = run[k].entry;
      h.cache->erase(run[k].index);
    }
    h.end_of_data = space.end();
  });
  for (size_t k = 0; k < run.size(); ++k) {
    const laid_record &l = run[k];
    space.replace(old[k], l.entry);
    j.touched.push_back(l.index);
    ++j.records;
    j.record_at.push_back(l.at);
    const uint64_t stored_bytes = l.record_bytes + (l.place ? l.length : 0);
    j.stored_bytes += stored_bytes;
    j.tail = l.at + l.record_bytes;
    if (j.cutting) j.after_cut.push_back({l.index, l.entry, l.form_crc, stored_bytes});
  }
  stored += run.size();
  check_invariants(h);
  return laid;
}

}  // namespace

diskimage_error journal_store(diskimage_handle &h, uint32_t index, std::span<const uint8_t> stored) {
  const block_store_item item{index, stored};
  size_t done = 0;
  return journal_store_blocks(h, std::span<const block_store_item>(&item, 1), done);
}

diskimage_error journal_store_blocks(diskimage_handle &h, std::span<const block_store_item> items,
                                     size_t &stored) {
  stored = 0;
  if (items.empty()) return DISKIMAGE_ERR_NONE;
  if (!h.space) {
    if (diskimage_error rc = begin_journal(h); rc) return rc;
  }
  release_if_durable(h);
  while (stored < items.size()) {
    journal_state &j = h.journal;
    // A region keeps room for the link to the next one at its end.
    if (j.region_end != 0 && j.tail + 2 * kRecordBytes > j.region_end) {
      if (diskimage_error rc = link_region(h); rc) return rc;
    }
    if (diskimage_error rc = mark_flags(h, DISKIMAGE_FLAG_MODIFIED | DISKIMAGE_FLAG_JOURNAL); rc)
      return rc;
    if (diskimage_error rc = append_run(h, items, stored); rc) return rc;
    j.last_store = std::chrono::steady_clock::now();
    const bool due = journal_over_hard_limit(j) ||
                     (journal_full(j) && !h.maintained.load(std::memory_order_relaxed));
    if (due) {
      // Never wait for a journal flush running beside the writes while
      // holding the handle: that flush needs it to finish.  It is moving
      // this journal already.
      std::unique_lock<std::mutex> flushing(h.checkpoint_mutex, std::try_to_lock);
      if (flushing.owns_lock()) {
        // The flush's failure is the last store's.
        if (diskimage_error rc = flush_journal(h); rc) {
          --stored;
          return rc;
        }
      }
    }
    h.journal_over_limit.store(journal_over_hard_limit(j), std::memory_order_release);
  }
  return DISKIMAGE_ERR_NONE;
}

namespace {

// Ends the live journal and starts the next one, holding `copies` (the
// records stored after a cut, in order): they are written first, as
// records of the new generation naming the stored forms where they lie,
// then the anchor.  A kill after the anchor finds them all; a power loss
// before the next sync finds the old anchor, or the new one with the copies
// or with a torn first copy (an empty journal: the map in place is durable
// and as of the cut).  The old journal's bytes, and the space held before
// the cut (`held_cut` regions), are sealed: free after the next sync.  The
// space held after the cut stays held, as the map in place still names it.
// The caller holds store_mutex, and the map in place is durable as of
// the cut.
diskimage_error start_next_journal(diskimage_handle &h,
                                   const std::vector<journal_state::record_copy> &copies,
                                   size_t held_cut) {
  journal_state &j = h.journal;
  std::vector<std::pair<uint64_t, uint64_t>> old_regions = j.regions;
  if (j.region_end == 0) old_regions.emplace_back(j.end_part, j.tail - j.end_part);
  const uint64_t bytes = uint64_t{kRecordBytes} * copies.size();
  // The next journal: a large free region when there is one and the copies
  // leave room in it for its link, else the end of the data.
  uint64_t start = std::max(j.tail, h.end_of_data), region_end = 0;
  bool appended = false;
  if (h.space) {
    std::optional<uint64_t> region;
    if (bytes + 2 * kRecordBytes <= kJournalRegion) region = h.space->take(kJournalRegion);
    if (region) {
      start = *region;
      region_end = start + kJournalRegion;
    } else if (bytes != 0) {
      const std::optional<uint64_t> at = h.space->append(bytes, kOffsetLimit);
      if (!at) return DISKIMAGE_ERR_WRITE_FAILED;
      start = *at;
      appended = true;
    } else {
      start = h.space->end();
    }
  }
  const auto give_back = [&] {
    if (region_end != 0) h.space->give_back(start, kJournalRegion);
    if (appended) h.space->give_back(start, bytes);
  };
  const uint64_t generation = new_generation();
  std::vector<uint8_t> encoded(static_cast<size_t>(bytes));
  for (size_t k = 0; k < copies.size(); ++k) {
    journal_record r;
    r.generation = generation;
    r.number = static_cast<uint32_t>(k);
    r.block = copies[k].block;
    r.form_crc = copies[k].form_crc;
    r.entry = copies[k].entry;
    encode_record(r, std::span<uint8_t, kRecordBytes>(encoded.data() + k * kRecordBytes, kRecordBytes));
  }
  if (!encoded.empty()) {
    h.sync.note_write();
    if (diskimage_error rc = write_exact(h.file.get(), start, static_cast<uint32_t>(encoded.size()),
                                         encoded.data());
        rc) {
      give_back();
      return rc;
    }
  }
  if (diskimage_error rc = write_anchor(h, 1 - j.anchor_slot, j.anchor_sequence + 1, generation,
                                        start, region_end, false);
      rc) {
    give_back();
    return rc;
  }
  for (size_t k = 0; k < copies.size(); ++k) {
    j.touched.push_back(copies[k].block);
    j.record_at.push_back(start + k * kRecordBytes);
    j.stored_bytes += copies[k].stored_bytes;
  }
  j.records = static_cast<uint32_t>(copies.size());
  j.tail = start + bytes;
  if (h.space) {
    h.space->seal(held_cut);
    for (const auto &[offset, length] : old_regions) h.space->seal_region(offset, length);
    j.sealed_round = h.sync.next_round();
    h.space->set_floor(region_end != 0 ? data_start(h.header) : start);
    publish(h, [&] { h.end_of_data = h.space->end(); });
    check_invariants(h);
  }
  return DISKIMAGE_ERR_NONE;
}

}  // namespace

diskimage_error flush_journal(diskimage_handle &h) {
  journal_state &j = h.journal;
  if (!h.writable) return DISKIMAGE_ERR_NONE;  // a reader's replay stays in memory
  try {
    if (diskimage_error rc = sync_round(h); rc) return rc;
    release_if_durable(h);  // the previous anchor is durable
    if (!j.active || j.records == 0) return DISKIMAGE_ERR_NONE;
    if (diskimage_error rc = write_entries(h, entry_snapshot(h)); rc) return rc;
    if (diskimage_error rc = sync_round(h); rc) return rc;
    const size_t held = h.space ? h.space->held_count() : 0;
    if (diskimage_error rc = start_next_journal(h, {}, held); rc) return rc;
    h.journal_over_limit.store(false, std::memory_order_release);
  } catch (const std::bad_alloc &) {
    return DISKIMAGE_ERR_NO_MEMORY;
  }
  return DISKIMAGE_ERR_NONE;
}

bool journal_flush_due(const diskimage_handle &h, std::chrono::steady_clock::duration quiet) {
  const journal_state &j = h.journal;
  if (!h.writable || !h.space || !j.active || j.records == 0) return false;
  return journal_full(j) || std::chrono::steady_clock::now() - j.last_store >= quiet;
}

diskimage_error checkpoint_journal(diskimage_handle &h, std::chrono::steady_clock::duration quiet) {
  std::unique_lock<std::mutex> flushing(h.checkpoint_mutex);
  journal_state &j = h.journal;
  std::vector<entry_run> snapshot;
  size_t held_cut = 0;
  uint64_t ticket = 0;
  try {
    // The cut: the entries as of now, what is held so far, and a ticket
    // that the first sync below serves.
    std::lock_guard<std::mutex> store(h.store_mutex);
    if (!journal_flush_due(h, quiet)) return DISKIMAGE_ERR_NONE;
    snapshot = entry_snapshot(h);
    held_cut = h.space->held_count();
    j.after_cut.clear();
    j.cutting = true;
    ticket = h.sync.enter();
    h.sync.open_cut();
  } catch (const std::bad_alloc &) {
    return DISKIMAGE_ERR_NO_MEMORY;
  }
  const auto end_cut = [&](diskimage_error rc) {
    {
      std::lock_guard<std::mutex> store(h.store_mutex);
      j.cutting = false;
      j.after_cut.clear();
      j.after_cut.shrink_to_fit();
    }
    h.sync.close_cut();
    return rc;
  };
  // Beside the writes: the records up to the cut durable, the map in place
  // as of the cut, durable.  A failure leaves the live journal as it is: it
  // replays over a map that holds its own entries or older ones.
  if (diskimage_error rc = h.sync.wait(ticket, h.file.get()); rc) return end_cut(rc);
  if (diskimage_error rc = write_entries(h, snapshot); rc) return end_cut(rc);
  if (diskimage_error rc = sync_round(h); rc) return end_cut(rc);
  diskimage_error rc = DISKIMAGE_ERR_NONE;
  try {
    std::lock_guard<std::mutex> store(h.store_mutex);
    release_if_durable(h);
    std::vector<journal_state::record_copy> copies = std::move(j.after_cut);
    j.after_cut.clear();
    j.cutting = false;
    rc = start_next_journal(h, copies, held_cut);
    h.journal_over_limit.store(journal_over_hard_limit(j), std::memory_order_release);
  } catch (const std::bad_alloc &) {
    rc = DISKIMAGE_ERR_NO_MEMORY;
  }
  h.sync.close_cut();
  return rc;
}

void wait_for_journal_room(diskimage_handle &h) {
  if (!h.journal_over_limit.load(std::memory_order_acquire) &&
      !h.journal_beginning.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> flushing(h.checkpoint_mutex);
}

diskimage_error begin_journal_beside_writes(diskimage_handle &h) {
  if (!h.writable) return DISKIMAGE_ERR_NONE;
  {
    std::lock_guard<std::mutex> store(h.store_mutex);
    if (h.space) return DISKIMAGE_ERR_NONE;
  }
  std::lock_guard<std::mutex> flushing(h.checkpoint_mutex);
  h.journal_beginning.store(true, std::memory_order_release);
  const auto end = [&h](diskimage_error rc) {
    h.journal_beginning.store(false, std::memory_order_release);
    return rc;
  };
  try {
    for (;;) {
      uint64_t round = 0;
      {
        std::lock_guard<std::mutex> store(h.store_mutex);
        if (h.space) return end(DISKIMAGE_ERR_NONE);
        if (begin_step_ready(h)) {
          bool begun = false;
          if (diskimage_error rc = begin_step(h, begun); rc) return end(rc);
          if (begun) return end(DISKIMAGE_ERR_NONE);
        }
        round = h.journal.begin_round;
      }
      // The sync between two steps, holding none of the handle's locks.
      if (h.sync.durable_round() < round) {
        if (diskimage_error rc = sync_round(h); rc) return end(rc);
      }
    }
  } catch (const std::bad_alloc &) {
    return end(DISKIMAGE_ERR_NO_MEMORY);
  }
}

bool journal_takes(const diskimage_handle &h, uint64_t bytes, uint32_t records) {
  const journal_state &j = h.journal;
  // A record each, with its form, and at most a link record for every
  // region's worth of records.
  const uint64_t more_records = uint64_t{records} + records / (kJournalRegion / kRecordBytes - 1) + 1;
  return j.stored_bytes + bytes + more_records * kRecordBytes <= j.bound_bytes &&
         j.records + more_records < j.bound_records;
}

diskimage_error journal_restart_lower(diskimage_handle &h) {
  journal_state &j = h.journal;
  if (!h.writable || !j.active || j.records != 0 || !h.space) return DISKIMAGE_ERR_NONE;
  free_space &space = *h.space;
  const uint64_t end = space.end_without(j.regions);
  if (end >= space.end()) return DISKIMAGE_ERR_NONE;
  const std::vector<std::pair<uint64_t, uint64_t>> old_regions = j.regions;
  if (diskimage_error rc = write_anchor(h, 1 - j.anchor_slot, j.anchor_sequence + 1, new_generation(),
                                        end, 0, false);
      rc)
    return rc;
  for (const auto &[offset, length] : old_regions) space.give_back(offset, length);
  space.retreat_to_floor(end);
  publish(h, [&] { h.end_of_data = space.end(); });
  check_invariants(h);
  return sync_round(h);
}

}  // namespace diskimage
