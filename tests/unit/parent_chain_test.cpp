// Parent chains: reads fall through to the first image that holds a block,
// each image with its own block size; writes change only the child; closing
// a parent detaches it from its children.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Fill;
using fx::Op;

// 4 x 2 x 8 = 64 sectors.
constexpr std::uint32_t kC = 4, kH = 2, kS = 8, kSectors = kC * kH * kS;

// grandparent g.img (zlib, 8-sector blocks, every block present)
//   <- parent p.img (uncompressed, 4-sector blocks, holds its block 2 only)
//   <- child c.img (zlib, 16-sector blocks, empty)
struct Chain {
  fx::LibraryEnv env;
  Bytes g_data = fx::make_data(Fill::compressible, kSectors * 512, 1);
  Bytes p_block2 = fx::make_data(Fill::random, 4 * 512, 2);  // sectors 8..11
  diskimage_handle *g = nullptr, *p = nullptr, *c = nullptr;

  // What the child sees: the grandparent with the parent's block laid over.
  Bytes visible() const {
    Bytes v = g_data;
    std::memcpy(v.data() + 8 * 512, p_block2.data(), p_block2.size());
    return v;
  }

  void build() {
    diskimage_header gt = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 8, kC, kH, kS);
    ASSERT_EQ(fx::pack_image(env.fs, "g.img", gt, g_data), DISKIMAGE_ERR_NONE);
    g = diskimage_open("g.img", 0, nullptr);
    ASSERT_NE(g, nullptr);

    diskimage_header pt = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 4, kC, kH, kS,
                                          DISKIMAGE_FLAG_WRITABLE, 0xB0);
    fx::link_parent(pt, *diskimage_get_header(g));
    ASSERT_EQ(diskimage_create("p.img", &pt), DISKIMAGE_ERR_NONE);
    p = diskimage_open("p.img", 1, g);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(diskimage_write(p, 8, 4, p_block2.data()), 4u);
    diskimage_close(p);
    p = diskimage_open("p.img", 0, g);
    ASSERT_NE(p, nullptr);

    diskimage_header ct = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 16, kC, kH, kS,
                                          DISKIMAGE_FLAG_WRITABLE, 0xC0);
    fx::link_parent(ct, *diskimage_get_header(p));
    ASSERT_EQ(diskimage_create("c.img", &ct), DISKIMAGE_ERR_NONE);
    c = diskimage_open("c.img", 1, p);
    ASSERT_NE(c, nullptr);
  }
};

TEST(ParentChain, ReadsFallThroughToTheImageHoldingTheBlock) {
  Chain ch;
  ASSERT_NO_FATAL_FAILURE(ch.build());
  EXPECT_EQ(diskimage_get_parent(ch.c), ch.p);
  EXPECT_EQ(diskimage_get_parent(ch.p), ch.g);
  EXPECT_EQ(diskimage_get_parent(ch.g), nullptr);
  EXPECT_EQ(fx::read_sectors(ch.c, 0, kSectors), ch.visible());
  // Sector by sector, in an order that keeps switching images and blocks.
  for (std::uint32_t i = 0; i < kSectors; ++i) {
    const std::uint32_t s = (i * 37) % kSectors;
    ASSERT_EQ(fx::read_sectors(ch.c, s, 1), fx::sector_of(ch.visible(), s)) << s;
  }
  EXPECT_EQ(fx::read_sectors(ch.c, kSectors, 1), Bytes());
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_SECTOR_BEYOND_END);
}

TEST(ParentChain, WriteGoesToTheChildOnly) {
  Chain ch;
  ASSERT_NO_FATAL_FAILURE(ch.build());
  const Bytes g_before = ch.env.fs.get("g.img");
  const Bytes p_before = ch.env.fs.get("p.img");
  const std::uint64_t end_before = diskimage_get_end_of_data(ch.c);
  // Child block 0 (sectors 0..15) gathers from both the parent (8..11) and
  // the grandparent (the rest).
  const Bytes s = fx::make_data(Fill::random, 512, 3);
  ch.env.ff.clear_log();
  ASSERT_EQ(diskimage_write(ch.c, 13, 1, s.data()), 1u);
  for (const fx::Call &call : ch.env.ff.calls())
    if (call.op == Op::write) {
      EXPECT_EQ(call.name, "c.img");
    }
  EXPECT_EQ(ch.env.fs.get("g.img"), g_before);
  EXPECT_EQ(ch.env.fs.get("p.img"), p_before);

  Bytes expected = ch.visible();
  std::memcpy(expected.data() + 13 * 512, s.data(), 512);
  std::uint64_t off = 0;
  std::uint32_t len = 0;
  ASSERT_EQ(diskimage_get_block_entry(ch.c, 0, &off, &len), DISKIMAGE_ERR_NONE);
  EXPECT_GE(off, end_before) << "merged block appended";
  const auto stored = fx::inflate_raw(
      std::span(ch.env.fs.get("c.img")).subspan(off, len), 16 * 512);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, Bytes(expected.begin(), expected.begin() + 16 * 512));

  // Later reads of that block come from the child alone.
  diskimage_close(ch.c);
  ch.c = diskimage_open("c.img", 1, ch.p);
  ASSERT_NE(ch.c, nullptr);
  ch.env.ff.clear_log();
  EXPECT_EQ(fx::read_sectors(ch.c, 0, 16), Bytes(expected.begin(), expected.begin() + 16 * 512));
  for (const fx::Call &call : ch.env.ff.calls()) EXPECT_EQ(call.name, "c.img");
  EXPECT_EQ(fx::read_sectors(ch.c, 0, kSectors), expected);
  EXPECT_EQ(ch.env.fs.get("g.img"), g_before);
  EXPECT_EQ(ch.env.fs.get("p.img"), p_before);
}

// A failed gather (a parent read failing) never stores a half-gathered
// block: the write fails with 9 and the child file is unchanged.
TEST(ParentChain, FailedGatherStoresNothing) {
  Chain ch;
  ASSERT_NO_FATAL_FAILURE(ch.build());
  const Bytes s = fx::make_data(Fill::random, 512, 4);
  const Bytes c_before = ch.env.fs.get("c.img");
  // Fresh handles for every run, so that no cache saves a read.
  auto reopen = [&] {
    diskimage_close(ch.c);
    diskimage_close(ch.p);
    diskimage_close(ch.g);
    ch.env.fs.put("c.img", c_before);
    ch.g = diskimage_open("g.img", 0, nullptr);
    ch.p = diskimage_open("p.img", 0, ch.g);
    ch.c = diskimage_open("c.img", 1, ch.p);
    ASSERT_NE(ch.c, nullptr);
  };
  ASSERT_NO_FATAL_FAILURE(reopen());
  const std::size_t before = ch.env.ff.count(Op::read);
  ASSERT_EQ(diskimage_write(ch.c, 20, 1, s.data()), 1u);
  const std::size_t reads = ch.env.ff.count(Op::read) - before;
  for (std::size_t n = 1; n <= reads; ++n) {
    ASSERT_NO_FATAL_FAILURE(reopen());
    ch.env.ff.fail_at(Op::read, n);
    EXPECT_EQ(diskimage_write(ch.c, 20, 1, s.data()), 0u) << "read " << n;
    ch.env.ff.disarm();
    EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_READ_FAILED) << "read " << n;
    EXPECT_EQ(ch.env.fs.get("c.img"), c_before) << "read " << n;
    EXPECT_EQ(fx::read_sectors(ch.c, 16, 16),
              Bytes(ch.g_data.begin() + 16 * 512, ch.g_data.begin() + 32 * 512));
  }
  EXPECT_GE(reads, 2u);
}

TEST(ParentChain, ClosingAParentDetachesItsChildren) {
  Chain ch;
  ASSERT_NO_FATAL_FAILURE(ch.build());
  const Bytes s = fx::make_data(Fill::random, 512, 5);
  ASSERT_EQ(diskimage_write(ch.c, 40, 1, s.data()), 1u);  // child holds block 2
  Bytes held = fx::read_sectors(ch.c, 32, 16);
  ASSERT_EQ(held.size(), 16u * 512);

  // Closing the grandparent cuts the parent's chain.
  diskimage_close(ch.g);
  EXPECT_EQ(diskimage_get_parent(ch.p), nullptr);
  EXPECT_EQ(fx::read_sectors(ch.c, 8, 4), ch.p_block2);  // the parent's own block
  EXPECT_EQ(fx::read_sectors(ch.c, 0, 1), Bytes());
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);

  // Closing the parent cuts the child's.
  diskimage_close(ch.p);
  EXPECT_EQ(diskimage_get_parent(ch.c), nullptr);
  EXPECT_EQ(fx::read_sectors(ch.c, 8, 1), Bytes());
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_write(ch.c, 8, 1, s.data()), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_READ_FAILED);
  EXPECT_EQ(fx::read_sectors(ch.c, 32, 16), held) << "the child's own blocks still read";
  ASSERT_EQ(diskimage_write(ch.c, 33, 1, s.data()), 1u);
  diskimage_close(ch.c);
  EXPECT_TRUE(ch.env.ff.open_files().empty());
}

// A child larger than its parent: the parent holds nothing past its end, so
// the sectors there that the child does not hold read as zeros, and are
// written like any other.
TEST(ParentChain, ChildLargerThanParent) {
  fx::LibraryEnv env;
  diskimage_header pt = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 2, 1, 1, 4);
  const Bytes pdata = fx::make_data(Fill::random, 4 * 512, 6);
  ASSERT_EQ(fx::pack_image(env.fs, "p.img", pt, pdata), DISKIMAGE_ERR_NONE);
  diskimage_handle *p = diskimage_open("p.img", 0, nullptr);
  ASSERT_NE(p, nullptr);
  diskimage_header ct = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 1, 1, 1, 8,
                                        DISKIMAGE_FLAG_WRITABLE, 0x99);
  fx::link_parent(ct, *diskimage_get_header(p));
  ASSERT_EQ(diskimage_create("c.img", &ct), DISKIMAGE_ERR_NONE);
  diskimage_handle *c = diskimage_open("c.img", 1, p);
  ASSERT_NE(c, nullptr);
  // The parent holds nothing past its end: those sectors read as zeros.
  Bytes disk = pdata;
  disk.resize(8 * 512, 0);
  EXPECT_EQ(fx::read_sectors(c, 0, 8), disk);
  const Bytes s = fx::make_data(Fill::random, 512, 7);
  EXPECT_EQ(diskimage_write(c, 6, 1, s.data()), 1u);
  EXPECT_EQ(fx::read_sectors(c, 6, 1), s);
  EXPECT_EQ(diskimage_write(c, 3, 1, s.data()), 1u);
  EXPECT_EQ(fx::read_sectors(c, 3, 1), s);
  EXPECT_EQ(fx::read_sectors(p, 3, 1), fx::sector_of(pdata, 3));
}

}  // namespace
