// A writer killed at any transfer, reopened, killed again, and so on: every
// write that returned before a kill is there after it, whatever the earlier
// sessions left behind; and the crafted journals that used to cost a
// returned write (an anchor sequence at its maximum, stale records past a
// tail) or unbounded replay (records naming one form, an anchor far past
// the end) keep to that.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "fixtures/crash_file.h"
#include "fixtures/journal_builder.h"
#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Crash;

constexpr std::uint32_t kBlocks = 6;

struct Config {
  const char *name;
  std::uint32_t compression;
  std::uint32_t block_size;
  bool packed;
  std::uint32_t form = DISKIMAGE_WRITE_FORM_LEVEL;  // of every session's writes
};

// One write of a session, with the events it spans.
struct Step {
  std::size_t begin = 0, end = 0;
  std::uint32_t first = 0;
  Bytes data;  // empty for a flush
};

// A writable session on `crash`'s file: writes of every shape (runs of
// whole blocks, parts, punched blocks) and the odd flush, then a close.
std::vector<Step> run_session(fx::CrashFile &crash, const Config &c, std::mt19937 &random) {
  const std::uint32_t sectors = kBlocks * c.block_size;
  std::vector<Step> steps;
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return steps;
  EXPECT_EQ(diskimage_set_write_form(h, c.form), DISKIMAGE_ERR_NONE);
  for (int i = 0; i < 12; ++i) {
    Step s;
    s.begin = crash.events();
    const std::uint32_t shape = random() % 6;
    if (shape == 0) {
      EXPECT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
    } else {
      std::uint32_t first = (random() % kBlocks) * c.block_size;
      std::uint32_t count = c.block_size * (1 + random() % 3);  // a run of whole blocks
      if (shape == 2) {
        first += random() % c.block_size;
        count = 1 + random() % (2 * c.block_size);
      }
      count = std::min(count, sectors - first);
      s.first = first;
      if (shape == 3) {
        s.data = Bytes(std::size_t{count} * 512, 0);
        EXPECT_EQ(diskimage_pwrite_zeroes(h, std::uint64_t{count} * 512, std::uint64_t{first} * 512,
                                          DISKIMAGE_ZERO_PUNCH),
                  std::uint64_t{count} * 512);
      } else {
        s.data = fx::any_data(random, std::size_t{count} * 512);
        EXPECT_EQ(diskimage_write(h, first, count, s.data.data()), count);
      }
    }
    s.end = crash.events();
    steps.push_back(std::move(s));
  }
  diskimage_close(h);
  return steps;
}

// Kills at every event of a session that started from `model`: each state
// must read as every write that returned before the kill, each sector of
// the write in flight old or new.  Returns the disk each state reads as
// (empty after a failure).
std::vector<Bytes> check_kills(fx::MemFs &fs, const fx::CrashFile &crash, const std::vector<Step> &steps,
                               const Bytes &model, std::uint32_t sectors, const std::string &trace) {
  std::vector<Bytes> disks;
  std::mt19937 unused(0);
  for (std::size_t at = 0; at <= crash.events(); ++at) {
    Bytes done = model, in_flight = model;
    for (const Step &s : steps) {
      if (s.data.empty() || s.begin >= at) continue;
      std::memcpy(in_flight.data() + std::size_t{s.first} * 512, s.data.data(), s.data.size());
      if (s.end <= at) done = in_flight;
    }
    fs.put("x.img", crash.state(at, Crash::kill, unused));
    Bytes seen = fx::read_image("x.img", sectors);
    if (seen.size() != std::size_t{sectors} * 512) {
      ADD_FAILURE() << trace << ", kill after event " << at << ": the image does not open or read";
      return {};
    }
    for (std::uint32_t s = 0; s < sectors; ++s) {
      const Bytes v = fx::sector_of(seen, s);
      if (v != fx::sector_of(done, s) && v != fx::sector_of(in_flight, s)) {
        ADD_FAILURE() << trace << ", kill after event " << at << ": sector " << s
                      << " is not what the writes that returned left\n"
                      << crash.describe();
        return {};
      }
    }
    disks.push_back(std::move(seen));
  }
  return disks;
}

// One session from `file` (whose disk reads as `disk`), killed at every
// event; `file` and `disk` become those of the state after event `keep`
// (or a random event when `keep` is past the end).
bool session_of_kills(fx::MemFs &fs, const Config &c, std::mt19937 &random, Bytes &file, Bytes &disk,
                      const std::string &trace) {
  fs.put("x.img", file);
  std::vector<Bytes> disks;
  {
    fx::CrashFile crash(fs, "x.img");
    crash.install();
    const std::vector<Step> steps = run_session(crash, c, random);
    fs.install();
    disks = check_kills(fs, crash, steps, disk, kBlocks * c.block_size, trace);
    if (disks.empty()) return false;
    const std::size_t keep = random() % disks.size();
    file = crash.state(keep, Crash::kill, random);
    disk = disks[keep];
  }
  fs.install();
  return true;
}

class KillSessions : public ::testing::TestWithParam<Config> {};

// Session 0 is killed at every event; each of its states starts session 1,
// also killed at every event, and from every few of those states a random
// state of session 1 starts two more sessions killed the same way.
TEST_P(KillSessions, EveryReturnedWriteSurvivesEachKillOfASequence) {
  const Config c = GetParam();
  const std::uint32_t sectors = kBlocks * c.block_size;
  fx::MemFs fs;
  fs.install();
  std::mt19937 random(c.block_size * 131 + c.compression);
  diskimage_header t = fx::make_header(c.compression, c.block_size, sectors, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  const Bytes original = c.packed ? fx::any_data(random, std::size_t{sectors} * 512) : Bytes(std::size_t{sectors} * 512, 0);
  if (c.packed)
    ASSERT_EQ(fx::pack_image(fs, "x.img", t, original), DISKIMAGE_ERR_NONE);
  else
    ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);

  std::vector<Bytes> files0, disks0;
  {
    fx::CrashFile first(fs, "x.img");
    first.install();
    const std::vector<Step> steps0 = run_session(first, c, random);
    fs.install();
    disks0 = check_kills(fs, first, steps0, original, sectors, "session 0");
    ASSERT_FALSE(disks0.empty());
    for (std::size_t k = 0; k < disks0.size(); ++k) files0.push_back(first.state(k, Crash::kill, random));
  }
  fs.install();
  std::size_t sequences = 0;
  for (std::size_t k0 = 0; k0 < files0.size(); ++k0) {
    Bytes file = files0[k0], disk = disks0[k0];
    for (int session = 1; session <= (k0 % 4 == 0 ? 3 : 1); ++session) {
      ASSERT_TRUE(session_of_kills(fs, c, random, file, disk,
                                   "session 0 killed after event " + std::to_string(k0) + ", session " +
                                       std::to_string(session)));
    }
    ++sequences;
  }
  EXPECT_GT(sequences, 20u);
}

INSTANTIATE_TEST_SUITE_P(Images, KillSessions,
                         ::testing::Values(Config{"zlib_created_8", DISKIMAGE_COMPRESSION_ZLIB, 8, false},
                                           Config{"raw_created_8", DISKIMAGE_COMPRESSION_NONE, 8, false},
                                           Config{"zlib_packed_1", DISKIMAGE_COMPRESSION_ZLIB, 1, true},
                                           // Blocks stored raw, recompressed by the close.
                                           Config{"zlib_packed_8_fast", DISKIMAGE_COMPRESSION_ZLIB, 8, true,
                                                  DISKIMAGE_WRITE_FORM_FAST}),
                         [](const auto &info) { return std::string(info.param.name); });

// A raw image of kBlocks blocks of 8 sectors, created, in `fs`.
void create_raw(const char *name) {
  diskimage_header t = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 8, kBlocks * 8, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  ASSERT_EQ(diskimage_create(name, &t), DISKIMAGE_ERR_NONE);
}

Bytes filled(std::size_t bytes, std::uint8_t value) { return Bytes(bytes, value); }

// A session on x.img in `fs` that writes `data` at sector `first` and is
// killed once the write returned; `after_open`, when given, looks at the
// handle and the file's events first.  Returns the file the kill leaves.
Bytes killed_after_write(fx::MemFs &fs, std::uint32_t first, const Bytes &data, unsigned seed,
                         const std::function<void(diskimage_handle *, const fx::CrashFile &)>
                             &after_open = nullptr) {
  fx::CrashFile crash(fs, "x.img");
  crash.install();
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return {};
  if (after_open) after_open(h, crash);
  const auto sectors = static_cast<std::uint32_t>(data.size() / 512);
  EXPECT_EQ(diskimage_write(h, first, sectors, data.data()), sectors);
  const std::size_t returned = crash.events();
  diskimage_close(h);
  std::mt19937 random(seed);
  return crash.state(returned, Crash::kill, random);
}

// A run of three blocks killed between its two transfers (the records
// after the first are in the file, the first is not); the next session
// writes one block, returns, and is killed too.  Its write is there, and
// none of the first session's.
TEST(JournalFixtures, ARunCutShortStaysUnreachableAfterTheNextSessionWrites) {
  fx::MemFs fs;
  fs.install();
  create_raw("x.img");
  Bytes file;
  {
    fx::CrashFile crash(fs, "x.img");
    crash.install();
    diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
    ASSERT_NE(h, nullptr);
    const Bytes first = filled(3 * 4096, 0x11);
    const std::size_t before = crash.events();
    ASSERT_EQ(diskimage_write(h, 0, 24, first.data()), 24u);
    const std::size_t after = crash.events();
    ASSERT_GE(after - before, 2u);
    diskimage_close(h);
    std::mt19937 random(1);
    file = crash.state(after - 1, Crash::kill, random);  // the run's first record not written
  }
  fs.install();
  fs.put("x.img", file);
  ASSERT_EQ(fx::read_image("x.img", kBlocks * 8), Bytes(kBlocks * 4096, 0));
  file = killed_after_write(fs, 8, filled(4096, 0x22), 2);
  fs.install();
  fs.put("x.img", file);
  Bytes expected(kBlocks * 4096, 0);
  std::fill(expected.begin() + 4096, expected.begin() + 8192, 0x22);
  EXPECT_EQ(fx::read_image("x.img", kBlocks * 8), expected);
}

// A writable open of the image a killed writer left writes and syncs
// nothing (the first read after a crash waits for no writeback); the first
// store starts a journal of its own, and a kill after it keeps both
// sessions' writes.
TEST(JournalFixtures, AWritableOpenOfAKilledWritersImageWritesNothing) {
  fx::MemFs fs;
  fs.install();
  create_raw("x.img");
  const Bytes first = filled(2 * 4096, 0x33);
  const Bytes second = filled(4096, 0x44);
  fs.put("x.img", killed_after_write(fs, 0, first, 3));
  const Bytes file =
      killed_after_write(fs, 16, second, 4, [&](diskimage_handle *h, const fx::CrashFile &crash) {
        EXPECT_EQ(crash.events(), 0u) << crash.describe();
        EXPECT_EQ(fx::read_sectors(h, 0, 16), first);
      });
  fs.install();
  fs.put("x.img", file);
  Bytes expected(kBlocks * 4096, 0);
  std::copy(first.begin(), first.end(), expected.begin());
  std::copy(second.begin(), second.end(), expected.begin() + 2 * 4096);
  EXPECT_EQ(fx::read_image("x.img", kBlocks * 8), expected);
}

// A flushed raw image with an empty journal at the end of its data, to
// which the crafted cases add records.
struct CraftedJournal {
  Bytes file;
  std::uint64_t generation = 0;
  std::uint64_t tail = 0;
  unsigned live_slot = 0;  // the slot that counts
};
CraftedJournal flushed_raw(fx::MemFs &fs) {
  create_raw("x.img");
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  EXPECT_NE(h, nullptr);
  const Bytes a = filled(4096, 0x41);
  EXPECT_EQ(diskimage_write(h, 0, 8, a.data()), 8u);
  diskimage_close(h);
  CraftedJournal j{fs.get("x.img")};
  std::optional<fx::AnchorSlot> best;
  for (unsigned s = 0; s < 2; ++s)
    if (auto slot = fx::file_anchor_slot(j.file, s); slot && (!best || slot->sequence > best->sequence)) {
      best = slot;
      j.live_slot = s;
    }
  EXPECT_TRUE(best.has_value());
  if (!best) return j;
  j.generation = best->generation;
  j.tail = best->start;
  EXPECT_EQ(j.tail, j.file.size());
  return j;
}

// The anchor slot that counts has sequence 2^64 - 1: the anchor a flush
// writes after it (sequence 0) counts from then on, so a write after that
// flush survives a kill.
TEST(JournalFixtures, AnAnchorSequenceAtItsMaximumGivesWayToTheNext) {
  fx::MemFs fs;
  fs.install();
  CraftedJournal j = flushed_raw(fs);
  // The slot that counts gets the maximum, the other a lower sequence.
  const auto other = fx::file_anchor_slot(j.file, 1 - j.live_slot);
  ASSERT_TRUE(other.has_value());
  fx::put_anchor_slot(j.file, j.live_slot, {~std::uint64_t{0}, j.generation, j.tail});
  fx::put_anchor_slot(j.file, 1 - j.live_slot, {7, other->generation, other->start});
  fs.put("x.img", j.file);
  fx::CrashFile crash(fs, "x.img");
  crash.install();
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes b = filled(4096, 0x32), c = filled(4096, 0x33);
  ASSERT_EQ(diskimage_write(h, 8, 8, b.data()), 8u);
  ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
  ASSERT_EQ(diskimage_write(h, 16, 8, c.data()), 8u);
  const std::size_t returned = crash.events();
  diskimage_close(h);
  std::mt19937 random(3);
  fs.install();
  fs.put("x.img", crash.state(returned, Crash::kill, random));
  Bytes expected(kBlocks * 4096, 0);
  std::fill(expected.begin(), expected.begin() + 4096, 0x41);
  std::fill(expected.begin() + 4096, expected.begin() + 8192, 0x32);
  std::fill(expected.begin() + 8192, expected.begin() + 12288, 0x33);
  EXPECT_EQ(fx::read_image("x.img", kBlocks * 8), expected);
}

// Records may not share bytes: of records that name one stored form (or
// each other's bytes) only the first counts, so replay reads each byte of
// the file once, and many such records open at once.
TEST(JournalFixtures, RecordsThatShareBytesEndTheJournal) {
  fx::MemFs fs;
  fs.install();
  CraftedJournal j = flushed_raw(fs);
  const Bytes form = filled(4096, 0x42), other = filled(4096, 0x43);
  // Record 0 carries block 1's form inline; the next 20,000 name that form
  // for block 2, 3, ... in turn; none of them may apply.
  Bytes journal = fx::inline_record(j.generation, 0, 1, j.tail, form);
  const fx::Entry shared{j.tail + fx::kJournalRecordBytes, 4096};
  for (std::uint32_t n = 1; n <= 20000; ++n)
    fx::put_bytes(journal, journal.size(),
                  fx::encode_journal_record({j.generation, n, 2 + n % 4, shared, fx::journal_checksum(form), 0}));
  fx::put_bytes(j.file, j.tail, journal);
  fs.put("x.img", j.file);
  Bytes expected(kBlocks * 4096, 0);
  std::fill(expected.begin(), expected.begin() + 4096, 0x41);
  std::fill(expected.begin() + 4096, expected.begin() + 8192, 0x42);
  EXPECT_EQ(fx::read_image("x.img", kBlocks * 8), expected);

  // A record whose (non-inline) form is the bytes of record 0 itself.
  CraftedJournal k = flushed_raw(fs);
  Bytes self = fx::inline_record(k.generation, 0, 1, k.tail, other);
  const Bytes record0(self.begin(), self.begin() + 48);
  fx::put_bytes(self, self.size(),
                fx::encode_journal_record({k.generation, 1, 2, fx::Entry{k.tail, 48}, fx::journal_checksum(record0), 0}));
  fx::put_bytes(k.file, k.tail, self);
  fs.put("x.img", k.file);
  std::fill(expected.begin() + 4096, expected.begin() + 8192, 0x43);
  EXPECT_EQ(fx::read_image("x.img", kBlocks * 8), expected);
}

// An anchor naming a journal past the end of the file is no anchor: the
// image reads as its map says, and a write neither follows the anchor out
// nor counts the gap as free space.
TEST(JournalFixtures, AnAnchorPastTheEndOfTheFileIsIgnored) {
  fx::MemFs fs;
  fs.install();
  CraftedJournal j = flushed_raw(fs);
  for (unsigned s = 0; s < 2; ++s)
    if (auto slot = fx::file_anchor_slot(j.file, s))
      fx::put_anchor_slot(j.file, s, {slot->sequence, slot->generation, std::uint64_t{1} << 40});
  fs.put("x.img", j.file);
  Bytes expected(kBlocks * 4096, 0);
  std::fill(expected.begin(), expected.begin() + 4096, 0x41);
  EXPECT_EQ(fx::read_image("x.img", kBlocks * 8), expected);
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(diskimage_write(h, 8, 1, expected.data()), 1u);
  diskimage_close(h);
  EXPECT_LT(fs.get("x.img").size(), j.file.size() + 65536);
  std::copy(expected.begin(), expected.begin() + 512, expected.begin() + 4096);
  EXPECT_EQ(fx::read_image("x.img", kBlocks * 8), expected);
}

// Compressible writes that store few bytes each still end their journal
// after a bounded number of records: the writer flushes by itself, so the
// map in place has taken most of them without a flush being asked for.
TEST(JournalFixtures, ManySmallRecordsFlushWithoutBeingAsked) {
  fx::MemFs fs;
  fs.install();
  constexpr std::uint32_t kMany = 40000;
  diskimage_header t = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 1, kMany, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes data = fx::make_data(fx::Fill::compressible, 512, 5);
  for (std::uint32_t s = 0; s < kMany; ++s) ASSERT_EQ(diskimage_write(h, s, 1, data.data()), 1u);
  const Bytes file = fs.get("x.img");
  EXPECT_NE(fx::file_entry(file, 0), fx::Entry{}) << "no flush yet after " << kMany << " records";
  diskimage_close(h);
}

// A small image's journal is bounded by a floor, not by what a large one
// takes: rewriting the whole disk again and again, a writer that never
// asks for a flush keeps its file within a few journals of that bound past
// the packed data, and its journal short of the floor's records.
TEST(JournalFixtures, RewritesOfASmallImageKeepItsFileNearItsData) {
  fx::MemFs fs;
  fs.install();
  constexpr std::uint32_t kBs = 8, kDiskBlocks = 2048, kPasses = 6;  // an 8 MiB disk
  constexpr std::uint64_t kFloor = std::uint64_t{8} << 20;
  diskimage_header t = fx::make_header(DISKIMAGE_COMPRESSION_NONE, kBs, kBs * kDiskBlocks, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  ASSERT_EQ(fx::pack_image(fs, "x.img", t, fx::make_data(fx::Fill::random, std::size_t{kDiskBlocks} * kBs * 512, 99)),
            DISKIMAGE_ERR_NONE);
  const std::uint64_t packed = fs.get("x.img").size();
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  std::uint64_t largest = 0, most_records = 0;
  for (std::uint32_t pass = 0; pass < kPasses; ++pass) {
    const Bytes data = fx::make_data(fx::Fill::random, std::size_t{kBs} * 512 * 16, pass);
    for (std::uint32_t b = 0; b < kDiskBlocks; b += 16) {
      ASSERT_EQ(diskimage_write(h, b * kBs, 16 * kBs, data.data()), 16 * kBs);
      most_records = std::max(most_records, diskimage_get_journal_records(h, nullptr, 0));
    }
    largest = std::max<std::uint64_t>(largest, fs.get("x.img").size());
  }
  // The file only grows until the close compacts it: its size after each
  // pass is the largest it was.
  EXPECT_LE(largest, packed + 3 * kFloor);
  EXPECT_LE(most_records, 4096u);
  diskimage_close(h);
}

// An image a writer of the earlier library left with unflushed journal
// records (a kill after its last write) replays them.
TEST(JournalFixtures, AnImageOfTheEarlierWriterReplays) {
  std::ifstream in(UNFLUSHED_JOURNAL_IMAGE, std::ios::binary);
  const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(image.empty());
  Bytes expected(48 * 512);
  for (std::uint32_t s = 0; s < 48; ++s) {
    const bool rewritten = (s >= 8 && s < 16) || s == 27 || s == 28 || s >= 32;
    std::fill(expected.begin() + s * 512, expected.begin() + (s + 1) * 512,
              static_cast<std::uint8_t>(rewritten ? 0x80 + s : 1 + s));
  }
  fx::MemFs fs;
  fs.install();
  fs.put("x.img", image);
  EXPECT_EQ(fx::read_image("x.img", 48), expected);
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes more = filled(512, 0xEE);
  ASSERT_EQ(diskimage_write(h, 0, 1, more.data()), 1u);
  diskimage_close(h);
  std::copy(more.begin(), more.end(), expected.begin());
  EXPECT_EQ(fx::read_image("x.img", 48), expected);
}

}  // namespace
