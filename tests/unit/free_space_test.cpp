// Placement of rewritten blocks in a writable image: the free regions found
// from the map, best fit, regions held until a flush is durable, the floor
// the end of the data never goes below, the 2^44 limit of map offsets, and
// regions that two entries share.  (Sector writes exercise this through the
// public interface; the limit needs a file of 16 TiB of live data to reach
// that way, so it is checked here.)
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "diskimage/free_space.h"

namespace {

using diskimage::block_map_entry;
using diskimage::file_region;
using diskimage::free_space;

constexpr uint64_t kStart = 100;
constexpr uint64_t kLimit = uint64_t{1} << 44;

block_map_entry entry(uint64_t offset, uint32_t length) { return block_map_entry{offset, length}; }

TEST(FreeSpace, GapsBetweenLiveAndKeptRegionsAreFreeAndTakenBestFit) {
  // Live: [100,200) [300,350) [1000,1100); kept [500,600); gaps of 100, 150
  // and 400 bytes.
  const std::vector<block_map_entry> map = {entry(300, 50), {}, entry(100, 100), entry(1000, 100)};
  free_space space(map, kStart, 1100, {{500, 100}});
  EXPECT_EQ(space.free_bytes(), 100u + 150u + 400u);
  EXPECT_EQ(space.take(90), 200u);   // the smallest gap that fits
  EXPECT_EQ(space.take(120), 350u);
  EXPECT_EQ(space.take(300), 600u);
  EXPECT_FALSE(space.take(200).has_value()) << "free regions only: the end is append()'s";
  EXPECT_EQ(space.append(600, kLimit), 1100u);
  EXPECT_EQ(space.end(), 1700u);
}

TEST(FreeSpace, ReplacedBytesAreFreeOnlyOnceSealedAndReleased) {
  const std::vector<block_map_entry> map = {entry(100, 100), entry(200, 100), entry(300, 100)};
  free_space space(map, kStart, 400);
  const uint64_t at = *space.append(100, kLimit);
  space.replace(entry(200, 100), entry(at, 100));
  EXPECT_EQ(space.free_bytes(), 0u) << "the durable map still points at [200,300)";
  space.seal();
  EXPECT_FALSE(space.take(100).has_value()) << "sealed, but the anchor after it is not durable";
  space.release_sealed();
  EXPECT_EQ(space.free_bytes(), 100u);
  EXPECT_EQ(space.take(80), 200u);
}

TEST(FreeSpace, AHeldJournalFreesAroundTheFormsStillLiveInsideIt) {
  // A journal [400,700) holding a live form [500,600).
  const std::vector<block_map_entry> map = {entry(100, 300), entry(500, 100)};
  free_space space(map, kStart, 700, {}, {{400, 300}});
  EXPECT_EQ(space.free_bytes(), 0u);
  space.hold(450, 50);  // a superseded form inside it: the union is freed once
  space.seal();
  space.release_sealed();
  EXPECT_EQ(space.free_bytes(), 100u + 100u);
  EXPECT_EQ(space.end(), 700u) << "the end stays at the floor, where the next journal starts";
  space.give_back(*space.append(10, kLimit), 10);
  EXPECT_EQ(space.end(), 700u);
}

TEST(FreeSpace, BytesAnotherEntryStillCoversStayLive) {
  // Entries 0 and 1 share [150, 200).
  const std::vector<block_map_entry> map = {entry(100, 100), entry(150, 100), entry(400, 10)};
  free_space space(map, kStart, 410);
  space.replace(entry(100, 100), {});
  space.seal();
  space.release_sealed();
  EXPECT_EQ(space.free_bytes(), 50u + 150u);  // [100,150) and the old gap [250,400)
  EXPECT_EQ(space.take(60), 250u) << "[100,150) is too small; [150,200) is live";
}

// Compaction's placement: a given place, taken only when one free region
// holds it all.
TEST(FreeSpace, TakeAtTakesAPlaceInsideOneFreeRegion) {
  // Gaps: [200,260) 60 bytes and [300,400) 100 bytes.
  const std::vector<block_map_entry> map = {entry(100, 100), entry(260, 40), entry(400, 100)};
  free_space space(map, kStart, 500);
  EXPECT_TRUE(space.take_at(320, 30));
  EXPECT_FALSE(space.take_at(340, 20)) << "[340,350) is taken";
  EXPECT_FALSE(space.take_at(240, 30)) << "[260,270) is live";
  EXPECT_TRUE(space.take_at(200, 60));
  EXPECT_EQ(space.free_bytes(), 20u + 50u);
  EXPECT_EQ(space.take(50), 350u) << "the rest of the gap stays free";
}

// The end of the data without its floor, and with a taken region counted
// as free: it comes back over the free regions (and that region) that end
// the data, and retreat_to_floor() moves it there.
TEST(FreeSpace, TheEndRetreatsOverTheFreeRegionsThatEndTheData) {
  // Live [100,200) and [300,400); a journal region [600,700) taken; the
  // data ends at the floor 900 after the free [400,600) and [700,900).
  const std::vector<block_map_entry> map = {entry(100, 100), entry(300, 100), {}, entry(600, 300)};
  free_space space(map, kStart, 900);
  space.replace(entry(600, 300), {});
  space.seal();
  space.release_sealed();
  EXPECT_EQ(space.end(), 900u) << "the floor holds the end";
  ASSERT_EQ(space.take(300), 400u);  // [400,700): free regions [700,900) remain
  space.give_back(400, 200);         // keeps [600,700) taken
  EXPECT_EQ(space.end_without({}), 700u);
  EXPECT_EQ(space.end_without({{600, 100}}), 400u);
  space.give_back(600, 100);
  space.retreat_to_floor(450);
  EXPECT_EQ(space.end(), 450u) << "not below the floor";
  EXPECT_EQ(space.free_bytes(), 100u + 50u) << "[200,300), and [400,450) below the floor";
  space.retreat_to_floor(kStart);
  EXPECT_EQ(space.end(), 400u);
  EXPECT_EQ(space.free_bytes(), 100u);
}

// Regions shorter than every length asked for so far are still found, best
// fit, once a shorter one is asked for.
TEST(FreeSpace, ShortGapsAreTakenBestFitOnceAShorterLengthIsAsked) {
  // Gaps: [200,240) 40 bytes, [300,800) 500 bytes, [900,930) 30 bytes.
  const std::vector<block_map_entry> map = {entry(100, 100), entry(240, 60), entry(800, 100), entry(930, 70)};
  free_space space(map, kStart, 1000);
  EXPECT_EQ(space.take(300), 300u);
  EXPECT_EQ(space.take(35), 200u) << "the 40-byte gap fits best, not what is left of the 500";
  EXPECT_EQ(space.take(25), 900u);
  EXPECT_EQ(space.take(150), 600u);
  EXPECT_EQ(space.free_bytes(), 5u + 50u + 5u);
}

// Free space against a model of every byte, through rewrites that take
// free places or append forms and records, flushes that seal part of what
// is held, releases, places given back, and entries that share bytes from
// the start: free regions never cover a byte that anything live, held,
// sealed or kept may still read, they stay sorted, apart and counted, and
// right after a release every other byte before the end is free.
TEST(FreeSpace, MatchesAModelOfEveryByteThroughRewritesFlushesAndReleases) {
  std::mt19937_64 rng(27);
  constexpr uint64_t kData = 100;
  const file_region anchor{kData, 64};
  std::vector<block_map_entry> map;
  uint64_t at = kData + anchor.second;
  for (int i = 0; i < 48; ++i) {
    const uint32_t length = 20 + static_cast<uint32_t>(rng() % 300);
    at += rng() % 3 == 0 ? rng() % 80 : 0;
    // Now and then an entry shares bytes with the one before.
    const uint64_t offset = i > 0 && rng() % 8 == 0 ? map.back().offset + map.back().length / 2 : at;
    map.push_back(entry(offset, length));
    at = std::max(at, offset + length);
  }
  free_space space(map, kData, at, {anchor});
  space.set_floor(at);
  std::vector<file_region> held, sealed;  // as the space holds them, in order
  std::vector<file_region> journal;       // records appended since the last flush

  const auto check = [&](bool released, int step) {
    const uint64_t end = space.end();
    std::vector<uint8_t> busy(end, 0);
    const auto mark = [&](uint64_t offset, uint64_t length) {
      for (uint64_t b = offset; b < std::min(end, offset + length); ++b) busy[b] = 1;
    };
    std::fill(busy.begin(), busy.begin() + static_cast<std::ptrdiff_t>(anchor.first + anchor.second), 1);
    for (const block_map_entry &e : map) mark(e.offset, e.length);
    for (const auto &regions : {held, sealed, journal})
      for (const auto &[offset, length] : regions) mark(offset, length);
    uint64_t total = 0, last_end = 0;
    std::vector<uint8_t> free(end, 0);
    for (const auto &[offset, length] : space.free_regions()) {
      ASSERT_GT(length, 0u) << "step " << step;
      ASSERT_GT(offset, last_end) << "step " << step << ": regions out of order, overlapping or touching";
      ASSERT_LE(offset + length, end) << "step " << step;
      for (uint64_t b = offset; b < offset + length; ++b) {
        ASSERT_EQ(busy[b], 0) << "step " << step << ": byte " << b << " is free and may be read";
        free[b] = 1;
      }
      total += length;
      last_end = offset + length;
    }
    ASSERT_EQ(space.free_bytes(), total) << "step " << step;
    if (!released) return;
    for (uint64_t b = 0; b < end; ++b)
      ASSERT_TRUE(busy[b] || free[b]) << "step " << step << ": byte " << b << " is neither used nor free";
  };

  for (int step = 0; step < 3000; ++step) {
    const unsigned roll = static_cast<unsigned>(rng() % 100);
    if (roll < 70) {
      // A rewrite: the form in free space or inline after its record.
      const size_t b = rng() % map.size();
      const uint32_t length = 10 + static_cast<uint32_t>(rng() % 320);
      std::optional<uint64_t> place = space.take(length);
      const uint64_t record = *space.append(16 + (place ? 0 : length), kLimit);
      journal.emplace_back(record, 16);
      const block_map_entry now = entry(place ? *place : record + 16, length);
      space.replace(map[b], now);
      held.emplace_back(uint64_t{map[b].offset}, uint64_t{map[b].length});
      map[b] = now;
    } else if (roll < 80) {
      // A place taken and given back unused.
      if (rng() % 2 == 0) {
        const uint32_t length = 1 + static_cast<uint32_t>(rng() % 200);
        if (const std::optional<uint64_t> place = space.take(length)) space.give_back(*place, length);
      } else {
        const uint64_t length = 1 + rng() % 100;
        space.give_back(*space.append(length, kLimit), length);
      }
    } else if (roll < 92) {
      // A flush: what was held before its cut, and the journal, sealed.
      const size_t cut = rng() % (held.size() + 1);
      space.seal(cut);
      sealed.insert(sealed.end(), held.begin(), held.begin() + static_cast<std::ptrdiff_t>(cut));
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(cut));
      for (const auto &[offset, length] : journal) {
        space.seal_region(offset, length);
        sealed.emplace_back(offset, length);
      }
      journal.clear();
      space.set_floor(space.end());
    } else {
      space.release_sealed();
      sealed.clear();
      check(true, step);
      continue;
    }
    if (step % 16 == 0) check(false, step);
  }
}

TEST(FreeSpace, NothingMayReachOffset2To44) {
  const std::vector<block_map_entry> map = {entry(kLimit - 100, 50)};
  free_space space(map, kLimit - 100, kLimit - 50);
  EXPECT_EQ(space.append(50, kLimit), kLimit - 50);  // ends exactly at 2^44
  EXPECT_FALSE(space.append(1, kLimit).has_value());
  EXPECT_EQ(space.end(), kLimit);
}

}  // namespace
