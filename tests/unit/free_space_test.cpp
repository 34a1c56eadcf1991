// Placement of rewritten blocks in a writable image: the free regions found
// from the map, best fit, regions held until a flush is durable, the floor
// the end of the data never goes below, the 2^44 limit of map offsets, and
// regions that two entries share.  (Sector writes exercise this through the
// public interface; the limit needs a file of 16 TiB of live data to reach
// that way, so it is checked here.)
#include <gtest/gtest.h>

#include "diskimage/free_space.h"

namespace {

using diskimage::block_map_entry;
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

TEST(FreeSpace, NothingMayReachOffset2To44) {
  const std::vector<block_map_entry> map = {entry(kLimit - 100, 50)};
  free_space space(map, kLimit - 100, kLimit - 50);
  EXPECT_EQ(space.append(50, kLimit), kLimit - 50);  // ends exactly at 2^44
  EXPECT_FALSE(space.append(1, kLimit).has_value());
  EXPECT_EQ(space.end(), kLimit);
}

}  // namespace
