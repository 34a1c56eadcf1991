// Placement of rewritten blocks in a writable image: the free regions found
// from the map, best fit, reuse of freed regions, the end of the data, the
// 2^44 limit of map offsets, and regions that two entries share.  (Sector
// writes exercise this through the public interface; the limit needs a
// file of 16 TiB of live data to reach that way, so it is checked here.)
#include <gtest/gtest.h>

#include "diskimage/free_space.h"

namespace {

using diskimage::block_map_entry;
using diskimage::free_space;

constexpr uint64_t kStart = 100;
constexpr uint64_t kLimit = uint64_t{1} << 44;

block_map_entry entry(uint64_t offset, uint32_t length) { return block_map_entry{offset, length}; }

TEST(FreeSpace, GapsBetweenLiveRegionsAreFreeAndTakenBestFit) {
  // Live: [100,200) [300,350) [1000,1100); gaps of 100 and 650 bytes.
  const std::vector<block_map_entry> map = {entry(300, 50), {}, entry(100, 100), entry(1000, 100)};
  free_space space(map, kStart, 1100);
  EXPECT_EQ(space.free_bytes(), 100u + 650u);
  EXPECT_EQ(space.allocate(90, kLimit), 200u);   // the smaller gap fits
  EXPECT_EQ(space.allocate(100, kLimit), 350u);  // the larger one
  EXPECT_EQ(space.allocate(600, kLimit), 1100u); // nothing left that fits: the end
  EXPECT_EQ(space.end(), 1700u);
}

TEST(FreeSpace, FreedRegionsJoinAndTheEndComesBack) {
  const std::vector<block_map_entry> map = {entry(100, 100), entry(200, 100), entry(300, 100)};
  free_space space(map, kStart, 400);
  EXPECT_EQ(space.free_bytes(), 0u);
  // Block 1 rewritten elsewhere: its old bytes are free and reused.
  const uint64_t at = *space.allocate(100, kLimit);
  EXPECT_EQ(at, 400u);
  space.replace(entry(200, 100), entry(at, 100));
  EXPECT_EQ(space.free_bytes(), 100u);
  EXPECT_EQ(space.allocate(80, kLimit), 200u);
  space.give_back(200, 80);
  // Freeing the last region pulls the end back over every free byte before it.
  space.replace(entry(300, 100), {});
  space.replace(entry(400, 100), {});
  EXPECT_EQ(space.end(), 200u);
  EXPECT_EQ(space.free_bytes(), 0u);
}

TEST(FreeSpace, BytesAnotherEntryStillCoversStayLive) {
  // Entries 0 and 1 share [150, 200).
  const std::vector<block_map_entry> map = {entry(100, 100), entry(150, 100), entry(400, 10)};
  free_space space(map, kStart, 410);
  space.replace(entry(100, 100), {});
  EXPECT_EQ(space.free_bytes(), 50u + 150u);  // [100,150) and the old gap [250,400)
  EXPECT_EQ(space.allocate(60, kLimit), 250u) << "[100,150) is too small; [150,200) is live";
}

TEST(FreeSpace, NothingMayReachOffset2To44) {
  const std::vector<block_map_entry> map = {entry(kLimit - 100, 50)};
  free_space space(map, kLimit - 100, kLimit - 50);
  EXPECT_EQ(space.allocate(50, kLimit), kLimit - 50);  // ends exactly at 2^44
  EXPECT_FALSE(space.allocate(1, kLimit).has_value());
  EXPECT_EQ(space.end(), kLimit);
}

}  // namespace
