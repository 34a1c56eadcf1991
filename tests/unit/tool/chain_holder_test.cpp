// The one answer to "which image of the chain holds this sector": first
// image child first, each in its own block numbering; holes only in a
// complete chain; the absent tail across images of different block sizes.
#include <gtest/gtest.h>

#include "chain_holder.h"
#include "fixtures/library_env.h"

namespace {

using fx::Bytes;

// base: 8-sector blocks, 8 blocks (64 sectors), holding blocks 0-3.
// child: 4-sector blocks, 16 blocks, holding its blocks 1 and 9
// (sectors 4-7 and 36-39), a difference image of base.
struct Chain {
  fx::LibraryEnv env;
  diskimage_handle *base = nullptr;
  diskimage_handle *child = nullptr;

  explicit Chain(bool give_parent = true) {
    diskimage_header bh = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 8, 1, 4, 16, 0, 0x11);
    fx::ImageBuilder b(bh);
    for (uint32_t k = 0; k < 4; ++k) b.add_raw(k, Bytes(8 * 512, static_cast<uint8_t>(k + 1)));
    env.fs.put("base.img", b.build());
    diskimage_header ch = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 4, 1, 4, 16, 0, 0x22);
    fx::link_parent(ch, bh);
    fx::ImageBuilder c(ch);
    c.add_raw(1, Bytes(4 * 512, 0xA1)).add_raw(9, Bytes(4 * 512, 0xA9));
    env.fs.put("child.img", c.build());
    if (give_parent) base = diskimage_open("base.img", 0, nullptr);
    child = diskimage_open("child.img", 0, base);
  }
};

TEST(ChainHolder, FirstImageHoldingTheSectorInItsOwnBlockNumbering) {
  Chain c;
  ASSERT_NE(c.child, nullptr);
  struct Case { uint32_t sector; bool held; unsigned depth; uint32_t block; };
  const Case cases[] = {
      {0, true, 1, 0},    // child's block 0 absent: base's block 0
      {5, true, 0, 1},    // child's own block 1
      {12, true, 1, 1},   // base's block 1 (sectors 8-15)
      {31, true, 1, 3},
      {36, true, 0, 9},   // child's block 9, beyond base's held blocks
      {40, false, 0, 0},  // held by neither
      {63, false, 0, 0},
      {64, false, 0, 0},  // beyond both images
  };
  for (const Case &k : cases) {
    const auto holder = dsktool::find_holder(c.child, k.sector);
    EXPECT_EQ(holder.has_value(), k.held) << "sector " << k.sector;
    if (!holder || !k.held) continue;
    EXPECT_EQ(holder->depth, k.depth) << "sector " << k.sector;
    EXPECT_EQ(holder->block, k.block) << "sector " << k.sector;
    EXPECT_EQ(holder->image, k.depth == 0 ? c.child : c.base);
    uint64_t offset = 0;
    uint32_t length = 0;
    ASSERT_EQ(diskimage_get_block_entry(holder->image, holder->block, &offset, &length), DISKIMAGE_ERR_NONE);
    EXPECT_EQ(holder->offset, offset);
    EXPECT_EQ(holder->length, length);
  }
}

TEST(ChainHolder, RangesAndTheAbsentTail) {
  Chain c;
  EXPECT_TRUE(dsktool::held_by_none(c.child, 40, 24));
  EXPECT_FALSE(dsktool::held_by_none(c.child, 39, 2));
  EXPECT_TRUE(dsktool::held_by_none(c.child, 10, 0));
  // Sectors up to 39 are held: the tail starts at the child's block 10.
  EXPECT_EQ(dsktool::absent_tail_start(c.child), 10u);
  EXPECT_EQ(dsktool::absent_tail_start(c.base), 4u);
}

TEST(ChainHolder, HolesInACompleteChain) {
  Chain complete;
  EXPECT_TRUE(dsktool::chain_is_complete(complete.child));
  EXPECT_EQ(dsktool::farthest_image(complete.child), complete.base);
  EXPECT_TRUE(dsktool::sector_is_hole(complete.child, 50));
  EXPECT_FALSE(dsktool::sector_is_hole(complete.child, 5));
}

TEST(ChainHolder, NoHolesWhenTheFarthestImageDeclaresAParentNotGiven) {
  Chain without_parent(false);
  ASSERT_NE(without_parent.child, nullptr);
  EXPECT_FALSE(dsktool::chain_is_complete(without_parent.child));
  // The data may be in the parent that was not given: not a hole.
  EXPECT_FALSE(dsktool::sector_is_hole(without_parent.child, 50));
  EXPECT_FALSE(dsktool::sector_is_hole(without_parent.child, 0));
  EXPECT_TRUE(dsktool::find_holder(without_parent.child, 5).has_value());
}

}  // namespace
