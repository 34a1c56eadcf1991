// Power loss at any moment of a writer: every crash state the recorded
// writes and syncs allow (whole writes or 4 KiB pages landing in any
// subset since the last sync, torn pages included) opens, reads every
// sector as it was at the last completed flush or as a write made after
// it, and recovers to an image whose map in place says the same.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "fixtures/crash_file.h"
#include "fixtures/crash_steps.h"
#include "fixtures/library_env.h"
#include "fixtures/map_in_place.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Crash;

enum class Kind { packed, created, difference };

struct Config {
  const char *name;
  std::uint32_t compression;
  std::uint32_t block_size;
  Kind kind;
};

constexpr std::uint32_t kBlocks = 6;

using fx::Step;

// The sectors of one image state, read through the library.
Bytes read_disk(const char *name, const Config &c, std::uint32_t sectors) {
  diskimage_handle *parent = nullptr;
  if (c.kind == Kind::difference) parent = diskimage_open("p.img", 0, nullptr);
  diskimage_handle *h = diskimage_open(name, 0, parent);
  if (h == nullptr) {
    diskimage_close_all();
    return {};
  }
  Bytes out = fx::read_sectors(h, 0, sectors);
  diskimage_close_all();
  return out;
}

std::string debug_sector(const std::vector<Step> &steps, const Bytes &original, const Bytes &seen, std::uint32_t s) {
  const Bytes v = fx::sector_of(seen, s);
  std::string out;
  if (v == Bytes(512, 0)) out += " [zeros]";
  for (std::uint32_t k = 0; k < original.size() / 512; ++k)
    if (fx::sector_of(original, k) == v) out += " [original sector " + std::to_string(k) + "]";
  for (std::size_t i = 0; i < steps.size(); ++i)
    for (std::uint32_t k = 0; k < steps[i].data.size() / 512; ++k)
      if (fx::sector_of(steps[i].data, k) == v)
        out += " [step " + std::to_string(i) + " sector " + std::to_string(steps[i].first + k) + " events " +
               std::to_string(steps[i].begin) + ".." + std::to_string(steps[i].end) + "]";
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].flush) out += " flush@" + std::to_string(steps[i].begin) + ".." + std::to_string(steps[i].end);
  return out;
}

class CrashStates : public ::testing::TestWithParam<Config> {};

TEST_P(CrashStates, FlushedDataSurvivesEveryPowerLoss) {
  const Config c = GetParam();
  const std::uint32_t sectors = kBlocks * c.block_size;
  fx::MemFs fs;
  fs.install();
  std::mt19937 random(c.block_size * 31 + c.compression * 7 + static_cast<unsigned>(c.kind));
  diskimage_header t = fx::make_header(c.compression, c.block_size, sectors, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  const Bytes original = c.kind == Kind::created ? Bytes(sectors * 512, 0) : fx::any_data(random, sectors * 512);
  if (c.kind == Kind::packed) {
    ASSERT_EQ(fx::pack_image(fs, "x.img", t, original), DISKIMAGE_ERR_NONE);
  } else if (c.kind == Kind::created) {
    ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
  } else {
    ASSERT_EQ(fx::pack_image(fs, "p.img", t, original), DISKIMAGE_ERR_NONE);
    diskimage_handle *p = diskimage_open("p.img", 0, nullptr);
    ASSERT_NE(p, nullptr);
    diskimage_header child = t;
    child.flags |= DISKIMAGE_FLAG_HAS_PARENT;
    std::memcpy(child.parent_md5, diskimage_get_header(p)->md5, 16);
    diskimage_close(p);
    ASSERT_EQ(diskimage_create("x.img", &child), DISKIMAGE_ERR_NONE);
  }

  // The workload, recorded: partial and whole blocks, runs across blocks,
  // the same block over and over, punched blocks, flushes at random points.
  fx::CrashFile crash(fs, "x.img");
  crash.install();
  std::vector<Step> steps;
  {
    diskimage_handle *parent = c.kind == Kind::difference ? diskimage_open("p.img", 0, nullptr) : nullptr;
    diskimage_handle *h = diskimage_open("x.img", 1, parent);
    ASSERT_NE(h, nullptr);
    const std::uint32_t hot = random() % kBlocks;
    for (int i = 0; i < 48; ++i) {
      Step s;
      s.begin = crash.events();
      if (random() % 5 == 0) {
        s.flush = true;
        ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
      } else {
        const std::uint32_t shape = random() % 5;
        std::uint32_t count = 1 + random() % std::min<std::uint32_t>(c.block_size, 16);
        std::uint32_t first = (shape == 0 ? hot : random() % kBlocks) * c.block_size;
        if (shape == 1 || shape == 4) count = c.block_size;                // a whole block
        if (shape == 2) first += random() % c.block_size;                  // anywhere, maybe across
        first = std::min(first, sectors - 1);
        count = std::min(count, sectors - first);
        s.first = first;
        if (shape == 4) {
          // Punched: the block becomes absent (or the zero form over a
          // parent's data), through the journal like any store.
          s.data = Bytes(std::size_t{count} * 512, 0);
          ASSERT_EQ(diskimage_pwrite_zeroes(h, std::uint64_t{count} * 512, std::uint64_t{first} * 512,
                                            DISKIMAGE_ZERO_PUNCH),
                    std::uint64_t{count} * 512);
        } else {
          s.data = fx::any_data(random, std::size_t{count} * 512);
          ASSERT_EQ(diskimage_write(h, first, count, s.data.data()), count);
        }
      }
      s.end = crash.events();
      steps.push_back(std::move(s));
    }
    diskimage_close_all();
  }
  fs.install();

  // Crash points: around every sync, and anywhere at random.
  std::set<std::size_t> points = {0, crash.events()};
  for (std::size_t k = 0; k < crash.events(); ++k) points.insert(k);
  std::size_t states = 0;
  for (std::size_t at : points) {
    // What every sector may hold: the writes before the last flush that had
    // returned, or one begun since.
    const std::vector<std::set<Bytes>> allowed =
        fx::sectors_allowed(steps, original, sectors, fx::steps_kept(steps, at, false), at);

    for (Crash how : {Crash::whole_writes, Crash::pages, Crash::pages}) {
      SCOPED_TRACE("crash after event " + std::to_string(at) + (how == Crash::pages ? " (pages)" : ""));
      fs.put("x.img", crash.state(at, how, random));
      ++states;
      const Bytes seen = read_disk("x.img", c, sectors);
      ASSERT_EQ(seen.size(), std::size_t{sectors} * 512) << "the image does not open or read";
      for (std::uint32_t s = 0; s < sectors; ++s)
        ASSERT_TRUE(allowed[s].count(fx::sector_of(seen, s)))
            << "sector " << s << " is neither flushed nor written" << debug_sector(steps, original, seen, s)
            << "\n" << crash.describe();
      // A writer's open recovers the image: the same sectors, and a map in
      // place that says so to a reader that ignores the journal.
      {
        diskimage_handle *parent = c.kind == Kind::difference ? diskimage_open("p.img", 0, nullptr) : nullptr;
        ASSERT_NE(diskimage_open("x.img", 1, parent), nullptr);
        diskimage_close_all();
      }
      ASSERT_EQ(read_disk("x.img", c, sectors), seen);
      ASSERT_TRUE(fx::map_in_place_reads(fs.get("x.img"), seen, kBlocks));
    }
  }
  EXPECT_GT(crash.syncs(), 4u);
  EXPECT_GT(states, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Images, CrashStates,
    ::testing::Values(Config{"zlib_packed_8", DISKIMAGE_COMPRESSION_ZLIB, 8, Kind::packed},
                      Config{"zlib_packed_1", DISKIMAGE_COMPRESSION_ZLIB, 1, Kind::packed},
                      Config{"zlib_packed_64", DISKIMAGE_COMPRESSION_ZLIB, 64, Kind::packed},
                      Config{"zlib_packed_2047", DISKIMAGE_COMPRESSION_ZLIB, 2047, Kind::packed},
                      Config{"raw_packed_8", DISKIMAGE_COMPRESSION_NONE, 8, Kind::packed},
                      Config{"zlib_created_8", DISKIMAGE_COMPRESSION_ZLIB, 8, Kind::created},
                      Config{"raw_created_64", DISKIMAGE_COMPRESSION_NONE, 64, Kind::created},
                      Config{"zlib_difference_8", DISKIMAGE_COMPRESSION_ZLIB, 8, Kind::difference},
                      Config{"raw_difference_1", DISKIMAGE_COMPRESSION_NONE, 1, Kind::difference}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// Sessions that rewrite every block again and again, each reopening the
// image: the journal a session finds at open (possibly spread over several
// freed regions) is held until the session's first flush is durable, and
// the space it frees never reaches the header, the map or the anchor.
TEST(JournalSessions, RewritesAfterReopenKeepHeaderMapAndData) {
  // A map far larger than a journal region (32 KiB for 4096 blocks), so a
  // fault that frees it would find it taken for records or blocks.
  constexpr std::uint32_t kBlockSize = 8, kManyBlocks = 96, kSectors = kBlockSize * 4096;
  fx::MemFs fs;
  fs.install();
  diskimage_header t = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBlockSize, kSectors, 1, 1);
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
  const Bytes head = Bytes(fs.get("x.img").begin(), fs.get("x.img").begin() + 8);
  std::mt19937 random(7);
  Bytes model(kSectors * 512, 0);
  for (int session = 0; session < 4; ++session) {
    diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
    ASSERT_NE(h, nullptr) << "session " << session;
    // The first session only appends, so the journal it leaves lies at the
    // end of the data; the later ones rewrite into freed space.
    for (int pass = 0; pass < (session == 0 ? 1 : 3); ++pass) {
      // Incompressible data, so every rewrite frees a raw block's bytes.
      for (std::uint32_t b = 0; b < kManyBlocks; ++b) {
        const Bytes data = fx::make_data(fx::Fill::random, kBlockSize * 512, random());
        ASSERT_EQ(diskimage_write(h, b * kBlockSize, kBlockSize, data.data()), kBlockSize);
        std::copy(data.begin(), data.end(), model.begin() + b * kBlockSize * 512);
        if (b % 32 == 31) {
          ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
        }
      }
      ASSERT_EQ(fx::read_sectors(h, 0, kSectors), model) << "session " << session << " pass " << pass;
    }
    // Ends without a last flush on some sessions: close flushes.
    diskimage_close(h);
    ASSERT_EQ(Bytes(fs.get("x.img").begin(), fs.get("x.img").begin() + 8), head) << "session " << session;
    EXPECT_EQ(read_disk("x.img", Config{"", DISKIMAGE_COMPRESSION_ZLIB, kBlockSize, Kind::created}, kSectors),
              model)
        << "session " << session;
  }
}
