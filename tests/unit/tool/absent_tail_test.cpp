// Where an absent tail starts: the first block of the top image from which
// on no image of the chain holds anything, across images of different
// block sizes.
#include <gtest/gtest.h>

#include "digest/digest_check.h"
#include "fixtures/library_env.h"

namespace {

using fx::Bytes;

TEST(AbsentTail, StartsAfterTheLastSectorAnyImageHolds) {
  fx::LibraryEnv env;
  // base: 8-sector blocks, 8 blocks, holding blocks 0-3; child: 4-sector
  // blocks, 16 blocks, holding its blocks 1 and 9 (sectors 36-39).
  diskimage_header bh = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 8, 1, 4, 16, 0, 0x11);
  fx::ImageBuilder b(bh);
  for (uint32_t k = 0; k < 4; ++k) b.add_raw(k, Bytes(8 * 512, static_cast<uint8_t>(k + 1)));
  env.fs.put("base.img", b.build());
  diskimage_header ch = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 4, 1, 4, 16, 0, 0x22);
  fx::link_parent(ch, bh);
  fx::ImageBuilder c(ch);
  c.add_raw(1, Bytes(4 * 512, 0xA1)).add_raw(9, Bytes(4 * 512, 0xA9));
  env.fs.put("child.img", c.build());
  const char *names[] = {"child.img", "base.img"};
  diskimage_handle *child = diskimage_open_chain(names, 2, 0, DISKIMAGE_CHAIN_STRICT, nullptr);
  ASSERT_NE(child, nullptr);
  // Sectors up to 39 are held: the tail starts at the child's block 10.
  EXPECT_EQ(image_digest::absent_tail_start(child), 10u);
  EXPECT_EQ(image_digest::absent_tail_start(diskimage_chain_member(child, 1)), 4u);
}

}  // namespace
