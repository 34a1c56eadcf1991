// Fuzz target: crafted write-ahead journals with valid checksums, so that
// the input reaches the rules behind the CRCs.  A small image is written
// and flushed; the input then appends journal records (forms inline or
// elsewhere, forms shared with earlier records or named inside records,
// links, punched blocks, wrong numbers and generations) and may tweak the
// anchor (sequence at its maximum, start moved).  Properties:
//   - opening read-only and reading every sector never writes the file;
//   - a writable session (writes from the input) killed at an event the
//     input picks leaves every sector as the read-only open read it, or as
//     a write that returned before the kill (the one in flight: old or
//     new);
//   - nothing crashes, leaks or records result code 7.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "diskimage/diskimage.h"
#include "fixtures/crash_file.h"
#include "fixtures/image_builder.h"
#include "fixtures/journal_builder.h"
#include "fixtures/mem_file.h"

namespace {

using fx::Bytes;

constexpr std::uint32_t kBlocks = 6;
constexpr std::size_t kRecordInput = 8;
constexpr std::size_t kMaxRecords = 64;
constexpr std::size_t kWriteInput = 4;
constexpr std::size_t kMaxWrites = 8;

// A property that does not hold: the line says which.
#define check(ok)                                                           \
  do {                                                                      \
    if (!(ok)) {                                                            \
      std::fprintf(stderr, "journal_replay_fuzz:%d: %s\n", __LINE__, #ok); \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

// Input bytes, read one at a time; zeros once used up.
struct Input {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | byte();
    return v;
  }
  bool more(std::size_t bytes) const { return at + bytes <= size; }
};

Bytes block_data(std::uint32_t bytes, std::uint8_t seed) {
  Bytes b(bytes);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint32_t i = 0; i < bytes; ++i) {
    // Half the blocks compress well, half not at all.
    x = x * 1103515245u + 12345u;
    b[i] = (seed & 1) != 0 ? static_cast<std::uint8_t>(x >> 24) : static_cast<std::uint8_t>(seed + i / 64);
  }
  return b;
}

// The disk block by block; `readable` says which blocks read (a crafted
// record may name bytes that pass its checksum but are no stored form:
// that block fails to read, with a clear error).
struct Disk {
  bool opened = false;
  Bytes bytes;
  std::vector<bool> readable;
};
Disk read_all(const char *name, std::uint32_t block_size) {
  Disk d;
  diskimage_handle *h = diskimage_open(name, 0, nullptr);
  check(static_cast<int>(diskimage_last_error()) != 7);
  d.opened = h != nullptr;
  if (h == nullptr) return d;
  d.bytes.resize(std::size_t{kBlocks} * block_size * 512);
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    const std::uint32_t got = diskimage_read(h, b * block_size, block_size, d.bytes.data() + std::size_t{b} * block_size * 512);
    check(static_cast<int>(diskimage_last_error()) != 7);
    d.readable.push_back(got == block_size);
  }
  diskimage_close(h);
  return d;
}

// The flushed image the journal is crafted onto, and its live anchor.
struct Base {
  Bytes file;
  fx::AnchorSlot live;
  unsigned live_slot = 0;
};

Base make_base(fx::MemFs &fs, std::uint32_t compression, std::uint32_t block_size) {
  diskimage_header t = fx::make_header(compression, block_size, kBlocks * block_size, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  check(diskimage_create("x.img", &t) == DISKIMAGE_ERR_NONE);
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  check(h != nullptr);
  const Bytes data = block_data(kBlocks * block_size * 512, 2);
  check(diskimage_write(h, 0, kBlocks * block_size, data.data()) == kBlocks * block_size);
  diskimage_close(h);
  Base b;
  b.file = fs.get("x.img");
  const auto zero = fx::file_anchor_slot(b.file, 0), one = fx::file_anchor_slot(b.file, 1);
  check(zero || one);
  b.live_slot = (one && (!zero || one->sequence > zero->sequence)) ? 1 : 0;
  b.live = b.live_slot == 1 ? *one : *zero;
  return b;
}

// Appends crafted records (and the forms and links they name) to the
// base's live journal.
void craft_journal(Input &in, Base &base, std::uint32_t compression, std::uint32_t block_size) {
  const std::uint32_t bytes = block_size * 512;
  Bytes &file = base.file;
  const std::uint64_t gen = base.live.generation;
  std::uint64_t at = base.live.start;          // where the next record goes
  std::uint64_t far = at + (std::uint64_t{64} << 10);  // forms elsewhere and link targets
  std::vector<fx::Entry> forms;                // forms named so far
  std::vector<std::uint64_t> records;          // record places so far
  const std::uint64_t anchor_end = fx::file_anchor_offset(file) + 2 * fx::kAnchorSlotBytes;
  for (std::uint32_t n = 0; n < kMaxRecords && in.more(kRecordInput); ++n) {
    const std::uint8_t kind = in.byte();
    const std::uint8_t block_byte = in.byte();
    const std::uint8_t mess = in.byte();
    const std::uint32_t fodder = in.u32();
    const std::uint8_t seed = in.byte();
    fx::JournalRecord r;
    r.generation = (mess & 0x70) == 0x70 ? gen ^ fodder : gen;
    r.number = (mess & 0x0F) == 0x0F ? n + 1 + (fodder & 3) : n;
    r.block = block_byte % 16 == 15 ? kBlocks + block_byte / 16 : block_byte % kBlocks;
    Bytes form = block_data(bytes, seed);
    if (compression == DISKIMAGE_COMPRESSION_ZLIB && (seed & 2) != 0) form = fx::deflate_raw(form);
    const auto length = static_cast<std::uint32_t>(form.size());
    records.push_back(at);
    switch (kind % 6) {
      case 0:
      case 1: {  // the form inline
        fx::put_bytes(file, at, fx::inline_record(r.generation, r.number, r.block, at, form));
        forms.push_back({at + fx::kJournalRecordBytes, length});
        at += fx::kJournalRecordBytes + length;
        continue;
      }
      case 2: {  // the form elsewhere: fresh, an earlier one, or inside a record
        fx::Entry e{far, length};
        const std::uint32_t choice = fodder % 4;
        if (choice == 0 || forms.empty()) {
          fx::put_bytes(file, far, form);
          far += length + (fodder >> 8) % 64;
        } else if (choice == 1) {
          e = forms[(fodder >> 8) % forms.size()];
        } else if (choice == 2) {
          e = {records[(fodder >> 8) % records.size()], fx::kJournalRecordBytes};
        } else {
          e = {(fodder >> 8) % std::max<std::uint64_t>(file.size(), 1), length};
        }
        r.entry = e;
        if (e.offset + e.length <= file.size() && e.length != 0) {
          r.form_crc = fx::journal_checksum(std::span(file).subspan(e.offset, e.length));
        }
        forms.push_back(e);
        break;
      }
      case 3:  // the block made absent
        break;
      case 4: {  // a link: to fresh space, back to an earlier record, or anywhere
        r.block = fx::kLinkRecordBlock;
        std::uint64_t to = far;
        if ((fodder & 3) == 1) to = records[(fodder >> 8) % records.size()];
        // Anywhere past the anchor (over the blocks' forms, too).
        if ((fodder & 3) == 2) to = anchor_end + (fodder >> 8) % (file.size() + 4096 - anchor_end);
        if (to == far) far += 16 << 10;
        r.entry = {to, 0};
        fx::put_bytes(file, at, fx::encode_journal_record(r));
        at = to;
        continue;
      }
      default: {  // a record with random fields
        r.entry = {fodder % (far + 4096), static_cast<std::uint32_t>(seed) * 64};
        r.form_crc = fodder;
        r.inline_length = (mess & 0x80) != 0 ? r.entry.length : 0;
        break;
      }
    }
    fx::put_bytes(file, at, fx::encode_journal_record(r));
    at += fx::kJournalRecordBytes;
  }
  // The anchor: left, its sequence at the maximum, or its start moved.
  const std::uint8_t anchor = in.byte();
  if (anchor % 4 == 1) {
    fx::put_anchor_slot(file, base.live_slot, {~std::uint64_t{0}, gen, base.live.start});
  } else if (anchor % 4 == 2) {
    fx::put_anchor_slot(file, base.live_slot, {base.live.sequence, gen, base.live.start + in.u32() % 8192});
  }
}

struct Step {
  std::size_t begin, end;
  std::uint32_t first;
  Bytes data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input in{data, size};
  const std::uint8_t config = in.byte();
  const std::uint32_t compression = (config & 1) != 0 ? DISKIMAGE_COMPRESSION_ZLIB : DISKIMAGE_COMPRESSION_NONE;
  const std::uint32_t block_size = (config & 2) != 0 ? 8 : 1;
  const std::uint32_t sectors = kBlocks * block_size;
  fx::MemFs fs;
  fs.install();
  Base base = make_base(fs, compression, block_size);
  craft_journal(in, base, compression, block_size);
  fs.put("x.img", base.file);

  // Read-only: the disk as replay gives it, and the file untouched.
  const Disk view = read_all("x.img", block_size);
  check(fs.get("x.img") == base.file);
  if (!view.opened) return 0;

  // A writable session, killed at an event the input picks.
  std::vector<Step> steps;
  std::size_t kill_at = 0;
  Bytes killed;
  {
    fx::CrashFile crash(fs, "x.img");
    crash.install();
    diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
    check(static_cast<int>(diskimage_last_error()) != 7);
    if (h != nullptr) {
      for (std::size_t w = 0; w < kMaxWrites && in.more(kWriteInput); ++w) {
        const std::uint32_t first = in.byte() % sectors;
        const std::uint32_t count = std::min<std::uint32_t>(1 + in.byte() % (2 * block_size), sectors - first);
        const std::uint8_t seed = in.byte();
        const bool flush = (in.byte() & 1) != 0;
        Step s{crash.events(), 0, first, block_data(count * 512, seed)};
        const std::uint32_t put = diskimage_write(h, first, count, s.data.data());
        check(static_cast<int>(diskimage_last_error()) != 7);
        s.end = crash.events();
        // A write cut short (a block of the crafted journal that cannot
        // be read, say) is in flight until the kill.
        const bool short_write = put != count;
        if (short_write) s.end = SIZE_MAX;
        steps.push_back(std::move(s));
        if (short_write) break;
        if (flush) check(diskimage_flush(h) == DISKIMAGE_ERR_NONE);
      }
      diskimage_close(h);
    }
    kill_at = crash.events() == 0 ? 0 : in.byte() % (crash.events() + 1);
    std::mt19937 unused(0);
    killed = crash.state(kill_at, fx::Crash::kill, unused);
  }
  fs.install();
  fs.put("x.img", killed);
  Bytes done = view.bytes, in_flight = view.bytes;
  std::vector<bool> written(sectors, false);  // by a write that returned
  for (const Step &s : steps) {
    if (s.begin >= kill_at) continue;
    std::memcpy(in_flight.data() + std::size_t{s.first} * 512, s.data.data(), s.data.size());
    if (s.end > kill_at) continue;
    done = in_flight;
    for (std::size_t k = 0; k < s.data.size() / 512; ++k) written[s.first + k] = true;
  }
  const Disk seen = read_all("x.img", block_size);
  check(seen.opened);
  for (std::uint32_t s = 0; s < sectors; ++s) {
    // A block the read-only open could not read has no old contents to
    // keep: only what a returned write put there counts.
    if (!view.readable[s / block_size] && !written[s]) continue;
    check(seen.readable[s / block_size]);
    const auto at = static_cast<std::ptrdiff_t>(std::size_t{s} * 512);
    const bool as_done = std::equal(seen.bytes.begin() + at, seen.bytes.begin() + at + 512, done.begin() + at);
    const bool as_flight = std::equal(seen.bytes.begin() + at, seen.bytes.begin() + at + 512, in_flight.begin() + at);
    check(as_done || as_flight);
  }
  diskimage_close_all();
  return 0;
}
