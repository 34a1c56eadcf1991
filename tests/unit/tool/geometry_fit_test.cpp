// Choosing a geometry from a source's size, and the words for a source that
// does not fit one.
#include <gtest/gtest.h>

#include "common/geometry_fit.h"

namespace {

TEST(GeometryFit, StandardTranslationCoversEveryByte) {
  struct Case { uint64_t bytes; uint32_t c, h, s; };
  const Case cases[] = {
      {512, 1, 16, 63},
      {1, 1, 16, 63},
      {uint64_t{16} * 63 * 512 * 20, 20, 16, 63},
      {uint64_t{16} * 63 * 512 * 20 + 1, 21, 16, 63},
      {uint64_t{1024} * 16 * 63 * 512, 1024, 16, 63},       // the last 16-head size
      {uint64_t{1024} * 16 * 63 * 512 + 512, 65, 255, 63},  // beyond it: 255 heads
      {uint64_t{1} << 40, 133675, 255, 63},
  };
  for (const Case &k : cases) {
    const auto g = derive_geometry(k.bytes);
    ASSERT_TRUE(g) << k.bytes;
    EXPECT_EQ(g->cylinders, k.c) << k.bytes;
    EXPECT_EQ(g->heads, k.h) << k.bytes;
    EXPECT_EQ(g->sectors, k.s) << k.bytes;
    EXPECT_GE(g->bytes(), k.bytes);
    EXPECT_LT(g->bytes() - k.bytes, uint64_t{g->heads} * g->sectors * 512);
  }
  EXPECT_FALSE(derive_geometry(0));
  EXPECT_FALSE(derive_geometry(uint64_t{1} << 42));  // beyond 32-bit sector numbers
}

TEST(GeometryFit, ExactGeometryHoldsEverySectorAndNoMore) {
  struct Case { uint64_t sectors; uint32_t c, h, s; };
  const Case cases[] = {
      {20 * 16 * 63, 20, 16, 63},                // the standard translation, when it divides
      {1000, 2, 10, 50},                         // the most sectors per cylinder within 16 x 63
      {509, 509, 1, 1},                          // a prime: nothing else divides it
      {2 * 127, 1, 127, 2},                      // 127 a track is too many: 127 heads of 2
      {uint64_t{2000} * 255 * 63, 2000, 255, 63},  // beyond 504 MiB: 255 heads
      {17 * 17 * 3, 1, 17, 51},                  // 16 heads give fewer than 63 sectors a cylinder
  };
  for (const Case &k : cases) {
    const auto g = derive_exact_geometry(k.sectors * 512);
    ASSERT_TRUE(g) << k.sectors;
    EXPECT_EQ(g->bytes(), k.sectors * 512) << k.sectors;
    EXPECT_EQ(g->cylinders, k.c) << k.sectors;
    EXPECT_EQ(g->heads, k.h) << k.sectors;
    EXPECT_EQ(g->sectors, k.s) << k.sectors;
  }
  EXPECT_FALSE(derive_exact_geometry(0));
  EXPECT_FALSE(derive_exact_geometry(1000000));         // not a whole number of sectors
  EXPECT_FALSE(derive_exact_geometry(uint64_t{1} << 42));  // beyond 32-bit sector numbers
}

TEST(GeometryFit, WarningsSayWhatIsLeftOutOrAbsent) {
  const DriveGeometry g{10, 4, 16};  // 640 sectors = 80 blocks of 8
  EXPECT_EQ(fit_warning("d.raw", g.bytes(), g, 8), "");
  EXPECT_EQ(fit_warning("d.raw", g.bytes() + 100, g, 8),
            "d.raw holds 327780 bytes from the offset on, the geometry 10,4,16 327680 bytes: the last 100 "
            "bytes are left out");
  EXPECT_EQ(fit_warning("d.raw", 4096 * 30 + 1, g, 8),
            "d.raw holds 122881 bytes from the offset on, the geometry 10,4,16 327680 bytes: blocks 31 to 79 "
            "will be absent (an absent tail)");
  // Short by less than a block: nothing absent, the block is zero-padded.
  EXPECT_EQ(fit_warning("d.raw", g.bytes() - 1, g, 8),
            "d.raw holds 327679 bytes from the offset on, the geometry 10,4,16 327680 bytes: the rest of the "
            "disk reads as zeros");
  EXPECT_EQ(source_fit(1, 2), SourceFit::shorter);
  EXPECT_EQ(source_fit(2, 1), SourceFit::longer);
  EXPECT_EQ(source_fit(2, 2), SourceFit::exact);
}

}  // namespace
