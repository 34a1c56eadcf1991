// Digest checking as verify does it: a match, an absent tail (in every
// image, or in the image's own file while its parent holds the blocks), a
// mismatch, and an unreadable block, on in-memory images.
#include <gtest/gtest.h>

#include "data_digest.h"
#include "fixtures/library_env.h"
#include "md5/md5.h"

namespace {

using fx::Bytes;
using Outcome = dsktool::DigestCheck::Outcome;

constexpr uint32_t kBlock = 8 * 512;

Bytes block_of(uint8_t fill) { return Bytes(kBlock, fill); }

void md5_of_blocks(uint32_t count, uint8_t (&digest)[16]) {
  md5_context c;
  md5_init(&c);
  for (uint32_t b = 0; b < count; ++b) {
    const Bytes data = block_of(static_cast<uint8_t>(b + 1));
    md5_update(&c, data.data(), data.size());
  }
  md5_final(digest, &c);
}

// An uncompressed image of 8 blocks holding blocks 0 to held-1 (block b
// filled with b+1), whose header digest covers the first `covered` of them.
Bytes image(uint32_t held, uint32_t covered) {
  diskimage_header h = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 8, 1, 4, 16, 0);
  md5_of_blocks(covered, h.md5);
  fx::ImageBuilder b(h);
  for (uint32_t k = 0; k < held; ++k) b.add_raw(k, block_of(static_cast<uint8_t>(k + 1)));
  return b.build();
}

TEST(DataDigest, OutcomesOfOneImage) {
  struct Case { const char *name; uint32_t held, covered; Outcome outcome; uint32_t covers; };
  const Case cases[] = {
      {"every block", 8, 8, Outcome::match, 8},
      {"absent tail", 5, 5, Outcome::match_tail, 5},
      {"wrong digest", 8, 7, Outcome::mismatch, 0},
      {"tail but digest of fewer", 5, 4, Outcome::mismatch, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    fx::LibraryEnv env;
    env.fs.put("x.img", image(k.held, k.covered));
    diskimage_handle *h = diskimage_open("x.img", 0, nullptr);
    ASSERT_NE(h, nullptr);
    uint32_t last_progress = 0;
    const dsktool::DigestCheck c = dsktool::check_digest(h, [&](uint32_t done) { last_progress = done; });
    EXPECT_EQ(c.outcome, k.outcome);
    if (k.outcome != Outcome::mismatch) {
      EXPECT_EQ(c.covered_blocks, k.covers);
    }
    EXPECT_EQ(last_progress, 8u);
  }
}

TEST(DataDigest, UnreadableBlockIsNamed) {
  fx::LibraryEnv env;
  Bytes file = image(8, 8);
  // Block 3's stored form runs past the end of the file.
  file.resize(static_cast<std::size_t>(fx::file_entry(file, 3).offset) + 100);
  env.fs.put("x.img", file);
  diskimage_handle *h = diskimage_open("x.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  const dsktool::DigestCheck c = dsktool::check_digest(h, nullptr);
  EXPECT_EQ(c.outcome, Outcome::unreadable);
  EXPECT_EQ(c.first_unreadable, 3u);
  EXPECT_EQ(c.read_code, DISKIMAGE_ERR_READ_FAILED);
}

TEST(DataDigest, OwnTailWhileTheParentHoldsTheBlocks) {
  // The child's digest was taken over its source's blocks only; the parent
  // (holding all 8) supplies the rest, and the blocks the child's source
  // had equal to the parent's are not in its file either.  A tail is
  // accepted from the child's last block on, never before it.
  struct Case { const char *name; uint32_t held, covered; Outcome outcome; uint32_t covers; };
  const Case cases[] = {
      {"file holds every block its digest covers", 5, 5, Outcome::match_tail, 5},
      {"digest covers blocks the parent holds", 2, 5, Outcome::match_tail, 5},
      {"file holds nothing", 0, 3, Outcome::match_tail, 3},
      {"digest of fewer than the file holds", 5, 4, Outcome::mismatch, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    fx::LibraryEnv env;
    env.fs.put("base.img", image(8, 8));
    diskimage_header ch = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 8, 1, 4, 16, 0);
    md5_of_blocks(k.covered, ch.md5);
    diskimage_header bh{};
    diskimage_decode_header(env.fs.get("base.img").data(), &bh);
    fx::link_parent(ch, bh);
    fx::ImageBuilder c(ch);
    for (uint32_t b = 0; b < k.held; ++b) c.add_raw(b, block_of(static_cast<uint8_t>(b + 1)));
    env.fs.put("child.img", c.build());
    diskimage_handle *base = diskimage_open("base.img", 0, nullptr);
    diskimage_handle *child = diskimage_open("child.img", 0, base);
    ASSERT_NE(child, nullptr);
    const dsktool::DigestCheck r = dsktool::check_digest(child, nullptr);
    EXPECT_EQ(r.outcome, k.outcome);
    if (k.outcome != Outcome::mismatch) {
      EXPECT_EQ(r.covered_blocks, k.covers);
    }
  }
}

}  // namespace
