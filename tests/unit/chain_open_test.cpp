// A chain opened with one call: each link checked by digest under a link
// policy, the failing name reported, the chain owned by its top; and the
// disk's runs block by block with their holder, block and stored form.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/library_env.h"

namespace {

using fx::Bytes;

// base: 8-sector blocks, 8 blocks (64 sectors), holding blocks 0-3 raw,
// block 2 all zeros, block 3 deflated.
// child: 4-sector blocks, 16 blocks, holding its blocks 1 and 9 (sectors
// 4-7 and 36-39), a difference image of base.
struct Files {
  fx::LibraryEnv env;
  diskimage_header base_header = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 8, 1, 4, 16, 0, 0x11);

  Files() {
    fx::ImageBuilder b(base_header);
    b.add_raw(0, Bytes(8 * 512, 1)).add_raw(1, Bytes(8 * 512, 2)).add_raw(2, Bytes(8 * 512, 0));
    b.add_deflated(3, Bytes(8 * 512, 4));
    env.fs.put("base.img", b.build());
    diskimage_header ch = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 4, 1, 4, 16, 0, 0x22);
    fx::link_parent(ch, base_header);
    fx::ImageBuilder c(ch);
    c.add_raw(1, Bytes(4 * 512, 0xA1)).add_raw(9, Bytes(4 * 512, 0xA9));
    env.fs.put("child.img", c.build());
    diskimage_header oh = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 8, 1, 4, 16, 0, 0x33);
    env.fs.put("other.img", fx::ImageBuilder(oh).build());
    env.fs.put("notes.txt", Bytes(200, 'x'));
  }

  diskimage_handle *open(std::vector<const char *> names, uint32_t policy, uint32_t *failed,
                         int writable = 0) {
    return diskimage_open_chain(names.data(), static_cast<uint32_t>(names.size()), writable, policy,
                                failed);
  }
};

TEST(OpenChain, OpensEveryLinkCheckedAndTheTopOwnsTheChain) {
  Files f;
  uint32_t failed = 99;
  diskimage_handle *top = f.open({"child.img", "base.img"}, DISKIMAGE_CHAIN_STRICT, &failed);
  ASSERT_NE(top, nullptr) << diskimage_last_error();
  EXPECT_EQ(failed, 0u);
  ASSERT_EQ(diskimage_chain_length(top), 2u);
  diskimage_handle *base = diskimage_chain_member(top, 1);
  EXPECT_EQ(diskimage_get_parent(top), base);
  EXPECT_EQ(diskimage_chain_member(top, 0), top);
  EXPECT_EQ(diskimage_chain_member(top, 2), nullptr);
  EXPECT_EQ(diskimage_chain_link(top, 0), DISKIMAGE_LINK_OK);
  EXPECT_EQ(diskimage_chain_link(top, 1), DISKIMAGE_LINK_NONE);
  // Reads go through the chain: sector 0 is the base's.
  EXPECT_EQ(fx::read_sectors(top, 0, 1), Bytes(512, 1));
  // A member belongs to the top: closing it does nothing.
  diskimage_close(base);
  EXPECT_NE(diskimage_get_header(base), nullptr);
  diskimage_close(top);
  EXPECT_EQ(diskimage_get_header(top), nullptr);
  EXPECT_EQ(diskimage_get_header(base), nullptr);
}

TEST(OpenChain, ReportsTheNameThatFailedAndWhy) {
  struct Case {
    std::vector<const char *> names;
    uint32_t policy;
    diskimage_error code;
    uint32_t failed;
  };
  const Case cases[] = {
      {{"child.img", "other.img"}, DISKIMAGE_CHAIN_STRICT, DISKIMAGE_ERR_WRONG_PARENT, 0},
      {{"child.img", "missing.img"}, DISKIMAGE_CHAIN_STRICT, DISKIMAGE_ERR_CANNOT_OPEN, 1},
      {{"child.img", "notes.txt"}, DISKIMAGE_CHAIN_REPORT, DISKIMAGE_ERR_NOT_AN_IMAGE, 1},
      {{"notes.txt"}, DISKIMAGE_CHAIN_STRICT, DISKIMAGE_ERR_NOT_AN_IMAGE, 0},
      // base declares no parent: it cannot take one.
      {{"child.img", "base.img", "other.img"}, DISKIMAGE_CHAIN_STRICT, DISKIMAGE_ERR_WRONG_PARENT, 1},
      {{"child.img"}, 7, DISKIMAGE_ERR_BAD_ARGUMENT, 0},
      // Writable: the header does not allow it.
      {{"child.img", "base.img"}, DISKIMAGE_CHAIN_STRICT, DISKIMAGE_ERR_READ_ONLY, 0},
  };
  for (const Case &k : cases) {
    Files f;
    uint32_t failed = 99;
    const int writable = k.code == DISKIMAGE_ERR_READ_ONLY ? 1 : 0;
    EXPECT_EQ(f.open(k.names, k.policy, &failed, writable), nullptr) << k.names[0] << " " << k.names.size();
    EXPECT_EQ(diskimage_last_error(), k.code) << k.names.back();
    EXPECT_EQ(failed, k.failed) << k.names.back();
    // Nothing stays open after a failure.
    EXPECT_EQ(f.env.fs.open_count(), 0u) << k.names.back();
  }
  Files f;
  EXPECT_EQ(diskimage_open_chain(nullptr, 1, 0, DISKIMAGE_CHAIN_STRICT, nullptr), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
}

TEST(OpenChain, EachPolicyOnAWrongParentAndAParentNotGiven) {
  Files f;
  uint32_t failed = 0;
  diskimage_handle *top = f.open({"child.img", "other.img"}, DISKIMAGE_CHAIN_REPORT, &failed);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(diskimage_chain_length(top), 2u);
  EXPECT_EQ(diskimage_chain_link(top, 0), DISKIMAGE_LINK_MISMATCH);
  EXPECT_STREQ(diskimage_link_text(diskimage_chain_link(top, 0)), "mismatch");
  EXPECT_EQ(diskimage_get_parent(top), nullptr);
  ASSERT_NE(diskimage_chain_member(top, 1), nullptr);
  // The child's own block reads; a block it leaves to its parent does not.
  EXPECT_EQ(fx::read_sectors(top, 4, 1), Bytes(512, 0xA1));
  EXPECT_TRUE(fx::read_sectors(top, 0, 1).empty());
  diskimage_close(top);

  top = f.open({"child.img"}, DISKIMAGE_CHAIN_STRICT, &failed);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(diskimage_chain_link(top, 0), DISKIMAGE_LINK_NOT_GIVEN);
  diskimage_close(top);
  EXPECT_EQ(f.env.fs.open_count(), 0u);
}

TEST(OpenChain, HandlesOfPlainOpensAreChainsOfTheirParents) {
  Files f;
  diskimage_handle *base = diskimage_open("base.img", 0, nullptr);
  diskimage_handle *child = diskimage_open("child.img", 0, base);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(diskimage_chain_length(child), 2u);
  EXPECT_EQ(diskimage_chain_member(child, 1), base);
  EXPECT_EQ(diskimage_chain_link(child, 0), DISKIMAGE_LINK_OK);
  EXPECT_EQ(diskimage_chain_link(child, 1), DISKIMAGE_LINK_NONE);
  diskimage_close(child);
  // Not owned: the parent stays open.
  EXPECT_NE(diskimage_get_header(base), nullptr);
  EXPECT_EQ(diskimage_chain_length(child), 0u);
}

TEST(OpenChain, CloseAllClosesChains) {
  Files f;
  ASSERT_NE(f.open({"child.img", "base.img"}, DISKIMAGE_CHAIN_STRICT, nullptr), nullptr);
  diskimage_close_all();
  EXPECT_EQ(f.env.fs.open_count(), 0u);
}

// Runs, in disk bytes, with the holder's block and form.
struct Piece {
  uint64_t start, length;  // sectors
  int32_t image;
  uint32_t block, form;
};

std::vector<Piece> runs_of(diskimage_handle *top, uint32_t options) {
  std::vector<diskimage_block_run> got(64);
  std::vector<Piece> out;
  for (uint64_t at = 0; at < diskimage_disk_size(top);) {
    const uint32_t n = diskimage_block_runs(top, at, UINT64_MAX, options, got.data(), 64);
    if (n == 0) break;
    for (uint32_t k = 0; k < n; ++k) {
      const diskimage_block_run &r = got[k];
      out.push_back({r.offset / 512, r.length / 512, r.image, r.block, r.form});
      if (r.image >= 0) {
        uint64_t offset = 0;
        uint32_t length = 0;
        EXPECT_EQ(diskimage_get_block_entry(diskimage_chain_member(top, r.image), r.block, &offset, &length),
                  DISKIMAGE_ERR_NONE);
        EXPECT_EQ(r.stored_offset, offset);
        EXPECT_EQ(r.stored_length, length);
      }
      at = r.offset + r.length;
    }
  }
  return out;
}

TEST(BlockRuns, EachRunInOneBlockOfItsHolderWithItsForm) {
  Files f;
  diskimage_handle *top = f.open({"child.img", "base.img"}, DISKIMAGE_CHAIN_STRICT, nullptr);
  ASSERT_NE(top, nullptr);
  const uint32_t A = DISKIMAGE_FORM_ABSENT, Z = DISKIMAGE_FORM_ZERO, R = DISKIMAGE_FORM_RAW,
                 D = DISKIMAGE_FORM_DEFLATED;
  // The base's block 0 is cut by the child's own block 1, and joined again
  // after it; holes end at every image's block boundaries.
  const std::vector<Piece> expected = {
      {0, 4, 1, 0, R},  {4, 4, 0, 1, R},  {8, 8, 1, 1, R},   {16, 8, 1, 2, Z}, {24, 8, 1, 3, D},
      {32, 4, -1, 8, A}, {36, 4, 0, 9, R}, {40, 4, -1, 10, A}, {44, 4, -1, 11, A}, {48, 4, -1, 12, A},
      {52, 4, -1, 13, A}, {56, 4, -1, 14, A}, {60, 4, -1, 15, A},
  };
  const std::vector<Piece> got = runs_of(top, 0);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].start, expected[k].start) << k;
    EXPECT_EQ(got[k].length, expected[k].length) << k;
    EXPECT_EQ(got[k].image, expected[k].image) << k;
    EXPECT_EQ(got[k].block, expected[k].block) << k;
    EXPECT_EQ(got[k].form, expected[k].form) << k;
  }
  // By the maps alone the zero block is raw.
  EXPECT_EQ(runs_of(top, DISKIMAGE_STATUS_MAP_ONLY)[3].form, R);
  // A hole of a complete chain reads as zeros.
  diskimage_block_run run{};
  ASSERT_EQ(diskimage_block_runs(top, 32 * 512, 512, 0, &run, 1), 1u);
  EXPECT_EQ(run.flags, DISKIMAGE_EXTENT_HOLE | DISKIMAGE_EXTENT_ZERO);
  EXPECT_EQ(diskimage_block_runs(top, 64 * 512, 512, 0, &run, 1), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_SECTOR_BEYOND_END);
  EXPECT_EQ(diskimage_block_runs(top, 0, 512, 0x80, &run, 1), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
}

TEST(BlockRuns, AnIncompleteChainHasNoZeroHoles) {
  Files f;
  diskimage_handle *top = f.open({"child.img"}, DISKIMAGE_CHAIN_STRICT, nullptr);
  ASSERT_NE(top, nullptr);
  diskimage_block_run run{};
  ASSERT_EQ(diskimage_block_runs(top, 0, 512, 0, &run, 1), 1u);
  EXPECT_EQ(run.image, -1);
  EXPECT_EQ(run.flags, DISKIMAGE_EXTENT_HOLE);
  ASSERT_EQ(diskimage_block_runs(top, 5 * 512, 512, 0, &run, 1), 1u);
  EXPECT_EQ(run.image, 0);
  EXPECT_EQ(run.block, 1u);
}

// The raw disk served by a callback, as a host packs an open chain.
struct Served {
  diskimage_handle *chain;
  uint32_t calls = 0;
  diskimage_error fail_at_call = DISKIMAGE_ERR_NONE;
};

diskimage_error serve_chain(void *user, uint64_t offset, uint32_t count, void *buffer, uint32_t *done) {
  auto *s = static_cast<Served *>(user);
  if (++s->calls == 3 && s->fail_at_call != DISKIMAGE_ERR_NONE) return s->fail_at_call;
  const uint64_t size = diskimage_disk_size(s->chain);
  const uint64_t n = offset >= size ? 0 : std::min<uint64_t>(count, size - offset);
  *done = static_cast<uint32_t>(diskimage_pread(s->chain, buffer, n, offset));
  return *done == n ? DISKIMAGE_ERR_NONE : diskimage_last_error();
}

TEST(CompressFrom, PacksWhatTheCallbackServes) {
  Files f;
  diskimage_handle *top = f.open({"child.img", "base.img"}, DISKIMAGE_CHAIN_STRICT, nullptr);
  ASSERT_NE(top, nullptr);
  diskimage_header templ = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 8, 1, 4, 16, 0);
  diskimage_compress_options o{};
  o.destination = "flat.img";
  o.templ = &templ;
  o.threads = 2;
  Served served{top};
  ASSERT_EQ(diskimage_compress_from(&o, serve_chain, &served), DISKIMAGE_ERR_NONE);
  diskimage_handle *flat = diskimage_open("flat.img", 0, nullptr);
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(fx::read_sectors(flat, 0, 64), fx::read_sectors(top, 0, 64));

  // A failing source fails the run with its code.
  Served failing{top, 0, DISKIMAGE_ERR_INFLATE_FAILED};
  o.destination = "failed.img";
  EXPECT_EQ(diskimage_compress_from(&o, serve_chain, &failing), DISKIMAGE_ERR_INFLATE_FAILED);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_INFLATE_FAILED);
  // A callback and a source name, or neither, are refused.
  o.source = "base.img";
  EXPECT_EQ(diskimage_compress_from(&o, serve_chain, &served), DISKIMAGE_ERR_BAD_ARGUMENT);
  o.source = nullptr;
  EXPECT_EQ(diskimage_compress_from(&o, nullptr, nullptr), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_compress_with_options(&o), DISKIMAGE_ERR_BAD_ARGUMENT);
}

}  // namespace
