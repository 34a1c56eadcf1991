// The journal's flush beside the writes, and flushes that share syncs, on a
// maintained handle: while the journal moves into the map, and while a
// flush waits for the disk, more writes arrive (written here from inside
// the host's sync, as another thread would).  Every crash state the
// recorded writes and syncs allow keeps what a returned flush covered (a
// power loss) or what every returned write wrote (a kill), and recovers to
// a map in place that says the same.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "diskimage/handle.h"
#include "diskimage/journal.h"
#include "fixtures/crash_file.h"
#include "fixtures/crash_steps.h"
#include "fixtures/library_env.h"
#include "fixtures/map_in_place.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Crash;

struct Config {
  const char *name;
  std::uint32_t compression;
  std::uint32_t block_size;
  bool packed;
};

constexpr std::uint32_t kBlocks = 6;

using fx::Step;

Bytes read_disk(const char *name, std::uint32_t sectors) {
  diskimage_handle *h = diskimage_open(name, 0, nullptr);
  if (h == nullptr) return {};
  Bytes out = fx::read_sectors(h, 0, sectors);
  diskimage_close_all();
  return out;
}

// Every crash state the recorded events allow, one of each kind in
// `modes` in turn after every event: it keeps what a returned flush covered
// (a power loss) or what every returned write wrote (a kill), and a
// writer's open recovers it to a map in place that says the same.
// `states` counts them.
void expect_crash_states(fx::MemFs &fs, const fx::CrashFile &crash, const std::vector<Step> &steps,
                         const Bytes &original, std::uint32_t sectors, const std::vector<Crash> &modes,
                         std::mt19937 &random, std::size_t &states) {
  for (std::size_t at = 0; at <= crash.events(); ++at) {
    for (Crash how : modes) {
      SCOPED_TRACE("crash after event " + std::to_string(at) +
                   (how == Crash::pages ? " (pages)" : how == Crash::kill ? " (kill)" : ""));
      // What must be there: for a power loss, the writes listed before the
      // last flush that had returned; for a kill, every returned write.
      const std::vector<std::set<Bytes>> allowed = fx::sectors_allowed(
          steps, original, sectors, fx::steps_kept(steps, at, how == Crash::kill), at);

      fs.put("x.img", crash.state(at, how, random));
      ++states;
      const Bytes seen = read_disk("x.img", sectors);
      ASSERT_EQ(seen.size(), std::size_t{sectors} * 512) << "the image does not open or read";
      for (std::uint32_t s = 0; s < sectors; ++s)
        ASSERT_TRUE(allowed[s].count(fx::sector_of(seen, s)))
            << "sector " << s << " is neither kept nor written\n" << crash.describe();
      // A writer's open recovers it, and the map in place says the same.
      ASSERT_NE(diskimage_open("x.img", 1, nullptr), nullptr);
      diskimage_close_all();
      ASSERT_EQ(read_disk("x.img", sectors), seen);
      ASSERT_TRUE(fx::map_in_place_reads(fs.get("x.img"), seen, static_cast<std::uint32_t>(kBlocks)));
    }
  }
}

// The journal's flush beside the writes, as diskimage_maintain() runs it
// when due, made due at once.
diskimage_error checkpoint_now(diskimage_handle *h) {
  std::shared_lock list(diskimage::open_list_lock());
  return diskimage::checkpoint_journal(*h, std::chrono::steady_clock::duration::zero());
}

class BesideWrites : public ::testing::TestWithParam<Config> {};

TEST_P(BesideWrites, CrashStatesKeepWhatReturned) {
  const Config c = GetParam();
  const std::uint32_t sectors = kBlocks * c.block_size;
  fx::MemFs fs;
  fs.install();
  std::mt19937 random(c.block_size * 17 + c.compression);
  diskimage_header t = fx::make_header(c.compression, c.block_size, sectors, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  const Bytes original = c.packed ? fx::any_data(random, sectors * 512) : Bytes(sectors * 512, 0);
  if (c.packed)
    ASSERT_EQ(fx::pack_image(fs, "x.img", t, original), DISKIMAGE_ERR_NONE);
  else
    ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);

  fx::CrashFile crash(fs, "x.img");
  crash.install();
  std::vector<Step> steps;
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(diskimage_maintain(h, nullptr), DISKIMAGE_ERR_NONE);
  const std::uint32_t hot = random() % kBlocks;
  const auto write_step = [&] {
    Step s;
    s.begin = crash.events();
    std::uint32_t count = 1 + random() % c.block_size;
    std::uint32_t first = (random() % 2 == 0 ? hot : random() % kBlocks) * c.block_size;
    if (random() % 3 == 0) count = c.block_size;
    first += random() % 2 == 0 ? 0 : random() % c.block_size;
    first = std::min(first, sectors - 1);
    count = std::min(count, sectors - first);
    s.first = first;
    s.data = fx::any_data(random, std::size_t{count} * 512);
    EXPECT_EQ(diskimage_write(h, first, count, s.data.data()), count);
    s.end = crash.events();
    steps.push_back(std::move(s));
  };
  // The first store sets the journal up, with syncs of its own; what
  // arrives while the library waits for the disk comes after it.
  write_step();
  // During a journal flush beside the writes, a flush from another thread
  // too: it must not return before the records stored since the cut are
  // durable in the next journal.
  bool in_checkpoint = false;
  std::thread flusher;
  std::size_t flusher_step = 0;
  crash.on_sync([&] {
    for (std::uint32_t n = random() % 3; n > 0; --n) write_step();
    if (in_checkpoint && !flusher.joinable() && random() % 2 == 0) {
      flusher_step = steps.size();
      steps.push_back(Step{crash.events(), 0, true, 0, {}});
      flusher = std::thread([h] { EXPECT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE); });
      // Time to take its place in line; later only makes it cover more.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::size_t checkpoints = 0;
  for (int i = 0; i < 40; ++i) {
    switch (random() % 5) {
      case 0: {
        const std::size_t at = steps.size();
        steps.push_back(Step{crash.events(), 0, true, 0, {}});
        ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
        steps[at].end = crash.events();
        break;
      }
      case 1:
        in_checkpoint = true;
        ASSERT_EQ(checkpoint_now(h), DISKIMAGE_ERR_NONE);
        in_checkpoint = false;
        if (flusher.joinable()) {
          flusher.join();
          steps[flusher_step].end = crash.events();  // when it had surely returned
        }
        ++checkpoints;
        break;
      default:
        write_step();
    }
  }
  crash.on_sync(nullptr);
  Bytes model = original;
  for (const Step &s : steps)
    if (!s.flush) std::memcpy(model.data() + std::size_t{s.first} * 512, s.data.data(), s.data.size());
  ASSERT_EQ(fx::read_sectors(h, 0, sectors), model);
  diskimage_close_all();
  fs.install();
  ASSERT_GT(checkpoints, 3u);

  std::size_t states = 0;
  expect_crash_states(fs, crash, steps, original, sectors, {Crash::whole_writes, Crash::pages, Crash::kill},
                      random, states);
  EXPECT_GT(states, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Images, BesideWrites,
    ::testing::Values(Config{"zlib_packed_8", DISKIMAGE_COMPRESSION_ZLIB, 8, true},
                      Config{"zlib_created_1", DISKIMAGE_COMPRESSION_ZLIB, 1, false},
                      Config{"raw_created_64", DISKIMAGE_COMPRESSION_NONE, 64, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A maintained handle leaves its journal's bound to diskimage_maintain();
// when the host stops calling it, the journal still ends at the hard
// limit, flushed by the store that reaches it.
TEST(MaintainedJournal, TheHardLimitBoundsAJournalNobodyFlushes) {
  fx::LibraryEnv env;
  diskimage_header t = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 1, 4096, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(diskimage_maintain(h, nullptr), DISKIMAGE_ERR_NONE);
  Bytes sector(512);
  std::uint64_t most = 0;
  for (std::uint32_t i = 0; i < 80000; ++i) {
    std::memcpy(sector.data(), &i, sizeof i);
    ASSERT_EQ(diskimage_write(h, i % 4096, 1, sector.data()), 1u);
    most = std::max(most, diskimage_get_journal_records(h, nullptr, 0));
  }
  // Past the bound of 32,768 records, short of the hard limit.
  EXPECT_GT(most, 32768u);
  EXPECT_LE(most, 65536u);
  int more = 1;
  ASSERT_EQ(diskimage_maintain(h, &more), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(more, 0);
  diskimage_close(h);
}

}  // namespace

namespace {

// Every write and every sync of a workload with journal flushes beside the
// writes failing in turn: a flush that fails leaves the live journal as it
// was, the writes that returned read back, later flushes succeed, and the
// image reopens with them.
TEST(MaintainedJournal, AFailingTransferOfAFlushBesideTheWritesLosesNothing) {
  constexpr std::uint32_t kBs = 8, kCount = 12;
  for (fx::Op op : {fx::Op::write, fx::Op::sync}) {
    SCOPED_TRACE(fx::op_name(op));
    fx::LibraryEnv env;
    diskimage_header t = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBs, kBs * kCount, 1, 1);
    t.flags = DISKIMAGE_FLAG_WRITABLE;
    ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
    const Bytes start = env.fs.get("x.img");
    std::size_t failures = 0;
    const std::size_t calls = env.ff.sweep(op, [&](std::size_t n) {
      SCOPED_TRACE("call " + std::to_string(n));
      env.fs.put("x.img", start);
      std::mt19937 random(5);
      Bytes model(std::size_t{kBs} * kCount * 512, 0);
      diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(diskimage_maintain(h, nullptr), DISKIMAGE_ERR_NONE);
      for (int i = 0; i < 24; ++i) {
        if (i % 4 == 3) {
          if (checkpoint_now(h) != DISKIMAGE_ERR_NONE) ++failures;
          continue;
        }
        const std::uint32_t b = random() % kCount;
        const Bytes data = fx::any_data(random, std::size_t{kBs} * 512);
        if (diskimage_write(h, b * kBs, kBs, data.data()) == kBs)
          std::copy(data.begin(), data.end(), model.begin() + std::size_t{b} * kBs * 512);
        else
          ++failures;
      }
      ASSERT_EQ(fx::read_sectors(h, 0, kBs * kCount), model);
      // Later flushes succeed once the device works again.
      env.ff.disarm();
      ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
      ASSERT_EQ(checkpoint_now(h), DISKIMAGE_ERR_NONE);
      diskimage_close(h);
      ASSERT_EQ(fx::read_image("x.img", kBs * kCount), model);
      ASSERT_TRUE(fx::map_in_place_reads(env.fs.get("x.img"), model, kCount));
    });
    EXPECT_GT(calls, 8u);
    EXPECT_GT(failures, calls / 2) << "the faults reached the workload";
  }
}

}  // namespace

// A maintained handle's journal begun before its first store, by
// diskimage_maintain(): the blocks under the anchor moved away, or a killed
// writer's journal moved into the map, with syncs that hold none of the
// handle's locks.  Every crash state of those steps, and of the writes and
// flushes after them (one write arriving while the steps wait for the
// disk), keeps what returned; a beginning stopped by a failing transfer is
// finished by the first store.
namespace {

enum class Start { packed, created, killed_writer };

struct BeginConfig {
  const char *name;
  std::uint32_t compression;
  std::uint32_t block_size;
  Start start;
};

std::uint32_t header_flags(const Bytes &file) {
  return std::uint32_t{file[16]} << 24 | std::uint32_t{file[17]} << 16 | std::uint32_t{file[18]} << 8 | file[19];
}

// The image the session starts from, and the disk it holds.
Bytes make_start(fx::MemFs &fs, const BeginConfig &c, std::mt19937 &random) {
  const std::uint32_t sectors = kBlocks * c.block_size;
  diskimage_header t = fx::make_header(c.compression, c.block_size, sectors, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  if (c.start == Start::created) {
    EXPECT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
    return Bytes(std::size_t{sectors} * 512, 0);
  }
  Bytes disk = fx::any_data(random, std::size_t{sectors} * 512);
  EXPECT_EQ(fx::pack_image(fs, "x.img", t, disk), DISKIMAGE_ERR_NONE);
  if (c.start == Start::killed_writer) {
    // A writer that stored blocks and was killed before any flush: its
    // journal holds their records, and the file is as it left it.
    diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
    EXPECT_NE(h, nullptr);
    for (std::uint32_t b : {1u, 4u, 1u, 0u}) {
      const Bytes data = fx::any_data(random, std::size_t{c.block_size} * 512);
      EXPECT_EQ(diskimage_write(h, b * c.block_size, c.block_size, data.data()), c.block_size);
      std::memcpy(disk.data() + std::size_t{b} * c.block_size * 512, data.data(), data.size());
    }
    const Bytes killed = fs.get("x.img");
    diskimage_close_all();
    fs.put("x.img", killed);
  }
  return disk;
}

class BegunEarly : public ::testing::TestWithParam<BeginConfig> {};

TEST_P(BegunEarly, CrashStatesKeepWhatReturned) {
  const BeginConfig c = GetParam();
  const std::uint32_t sectors = kBlocks * c.block_size;
  fx::MemFs fs;
  fs.install();
  std::mt19937 random(c.block_size * 13 + c.compression + static_cast<unsigned>(c.start) * 101);
  const Bytes original = make_start(fs, c, random);

  fx::CrashFile crash(fs, "x.img");
  crash.install();
  std::vector<Step> steps;
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  const auto write_step = [&] {
    Step s;
    s.begin = crash.events();
    const std::uint32_t first = (random() % kBlocks) * c.block_size + random() % c.block_size;
    const std::uint32_t count = std::min<std::uint32_t>(1 + random() % (2 * c.block_size), sectors - first);
    s.first = first;
    s.data = fx::any_data(random, std::size_t{count} * 512);
    EXPECT_EQ(diskimage_write(h, first, count, s.data.data()), count);
    s.end = crash.events();
    return s;
  };
  // A write that arrives while the beginning waits for the disk: it waits
  // for the beginning, holding none of the handle's locks, and goes on.
  std::thread early_writer;
  Step early;
  crash.on_sync([&] {
    if (early_writer.joinable()) return;
    early.begin = crash.events();
    early.first = 0;
    early.data = fx::any_data(random, std::size_t{c.block_size} * 512);
    early_writer = std::thread([&] {
      EXPECT_EQ(diskimage_write(h, 0, c.block_size, early.data.data()), c.block_size);
    });
  });
  const std::size_t before_begin = crash.events();
  ASSERT_EQ(diskimage_maintain(h, nullptr), DISKIMAGE_ERR_NONE);
  const std::size_t begun_at = crash.events();
  crash.on_sync(nullptr);
  ASSERT_TRUE(early_writer.joinable()) << "the beginning synced nothing";
  early_writer.join();
  early.end = crash.events();
  steps.push_back(early);
  EXPECT_GT(crash.syncs(), 0u);
  EXPECT_GT(begun_at, before_begin);
  // The journal is in place before any data is written: the flag says so,
  // and nothing says the data changed but the writes after it.
  EXPECT_NE(header_flags(crash.state(begun_at, Crash::kill, random)) & DISKIMAGE_FLAG_JOURNAL, 0u);

  for (int i = 0; i < 12; ++i) {
    if (i % 4 == 3) {
      const std::size_t at = steps.size();
      steps.push_back(Step{crash.events(), 0, true, 0, {}});
      ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
      steps[at].end = crash.events();
    } else {
      steps.push_back(write_step());
    }
  }
  Bytes model = original;
  for (const Step &s : steps)
    if (!s.flush) std::memcpy(model.data() + std::size_t{s.first} * 512, s.data.data(), s.data.size());
  ASSERT_EQ(fx::read_sectors(h, 0, sectors), model);
  diskimage_close_all();
  fs.install();

  // Several draws of each power-loss state: a step writes a few places,
  // and every subset of them that may land must hold.
  std::vector<Crash> modes(16, Crash::whole_writes);
  modes.insert(modes.end(), {Crash::pages, Crash::pages, Crash::pages, Crash::kill});
  std::size_t states = 0;
  expect_crash_states(fs, crash, steps, original, sectors, modes, random, states);
  EXPECT_GT(states, 300u);
}

INSTANTIATE_TEST_SUITE_P(
    Images, BegunEarly,
    ::testing::Values(BeginConfig{"zlib_packed_8", DISKIMAGE_COMPRESSION_ZLIB, 8, Start::packed},
                      BeginConfig{"raw_packed_1", DISKIMAGE_COMPRESSION_NONE, 1, Start::packed},
                      BeginConfig{"zlib_created_8", DISKIMAGE_COMPRESSION_ZLIB, 8, Start::created},
                      BeginConfig{"zlib_killed_writer_8", DISKIMAGE_COMPRESSION_ZLIB, 8, Start::killed_writer}),
    [](const auto &info) { return std::string(info.param.name); });

// The beginning writes no data: a maintained session that only reads
// leaves the image's digest describing it (DISKIMAGE_FLAG_MODIFIED clear),
// with the journal in place for the next writer.
TEST(BegunEarly, ASessionThatOnlyReadsLeavesTheDataAsPacked) {
  constexpr std::uint32_t kBs = 8;
  fx::LibraryEnv env;
  std::mt19937 random(9);
  const Bytes original = make_start(env.fs, BeginConfig{"", DISKIMAGE_COMPRESSION_ZLIB, kBs, Start::packed}, random);
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(diskimage_maintain(h, nullptr), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(fx::read_sectors(h, 0, kBlocks * kBs), original);
  diskimage_close(h);
  const std::uint32_t flags = header_flags(env.fs.get("x.img"));
  EXPECT_NE(flags & DISKIMAGE_FLAG_JOURNAL, 0u);
  EXPECT_EQ(flags & DISKIMAGE_FLAG_MODIFIED, 0u);
  EXPECT_EQ(fx::read_image("x.img", kBlocks * kBs), original);
  EXPECT_TRUE(fx::map_in_place_reads(env.fs.get("x.img"), original, kBlocks));
}

// Every write and every sync of the beginning failing in turn: the call
// reports nothing (the work is not done), and the first store takes the
// remaining steps over, from wherever they stopped; the image reads back
// and its map in place says the same.
TEST(BegunEarly, AFailingTransferLeavesTheRestToTheFirstStore) {
  constexpr std::uint32_t kBs = 8;
  for (Start start : {Start::packed, Start::killed_writer}) {
    for (fx::Op op : {fx::Op::write, fx::Op::sync}) {
      SCOPED_TRACE(std::string(fx::op_name(op)) + (start == Start::packed ? " packed" : " killed writer"));
      fx::LibraryEnv env;
      std::mt19937 random(3);
      const Bytes original = make_start(env.fs, BeginConfig{"", DISKIMAGE_COMPRESSION_ZLIB, kBs, start}, random);
      const Bytes file = env.fs.get("x.img");
      std::size_t stopped = 0;
      const std::size_t calls = env.ff.sweep(op, [&](std::size_t n) {
        SCOPED_TRACE("call " + std::to_string(n));
        env.fs.put("x.img", file);
        diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(diskimage_maintain(h, nullptr), DISKIMAGE_ERR_NONE);
        if (env.ff.fired()) ++stopped;
        env.ff.disarm();
        Bytes model = original;
        const Bytes data = fx::any_data(random, std::size_t{kBs} * 512);
        ASSERT_EQ(diskimage_write(h, 2 * kBs, kBs, data.data()), kBs);
        std::memcpy(model.data() + std::size_t{2} * kBs * 512, data.data(), data.size());
        ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
        ASSERT_EQ(fx::read_sectors(h, 0, kBlocks * kBs), model);
        diskimage_close(h);
        ASSERT_EQ(fx::read_image("x.img", kBlocks * kBs), model);
        ASSERT_TRUE(fx::map_in_place_reads(env.fs.get("x.img"), model, kBlocks));
      });
      EXPECT_GT(calls, 2u);
      EXPECT_GT(stopped, 0u);
    }
  }
}

}  // namespace
