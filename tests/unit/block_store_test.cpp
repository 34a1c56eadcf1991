// The block store seen through sector writes and the bytes of the file:
// where stored forms go, what the map says, and that the file holds exactly
// what the map claims.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Entry;
using fx::Op;

constexpr std::uint32_t kBs = 8;
constexpr std::uint32_t kBlockBytes = kBs * 512;

// Every present block of the file, decoded independently of the library
// from the map bytes, must equal `expected[i]`; the library's own view of
// the map must agree with the file's.
void expect_file_holds(diskimage_handle *h, const Bytes &file, std::uint32_t compression,
                       const std::vector<Bytes> &expected) {
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const Entry e = fx::file_entry(file, i);
    std::uint64_t off = 0;
    std::uint32_t len = 0;
    ASSERT_EQ(diskimage_get_block_entry(h, i, &off, &len), DISKIMAGE_ERR_NONE);
    EXPECT_EQ((Entry{off, len}), e) << "memory and file disagree";
    if (expected[i].empty()) {
      EXPECT_EQ(e, Entry{});
      continue;
    }
    ASSERT_LE(e.offset + e.length, file.size());
    ASSERT_GE(e.offset, 76u + 8u * expected.size() + 8u);
    const Bytes stored(file.begin() + static_cast<std::ptrdiff_t>(e.offset),
                       file.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
    if (e.length == kBlockBytes) {
      EXPECT_EQ(stored, expected[i]);
    } else {
      ASSERT_EQ(compression, DISKIMAGE_COMPRESSION_ZLIB);
      const auto inflated = fx::inflate_raw(stored, kBlockBytes);
      ASSERT_TRUE(inflated.has_value()) << "stored form does not inflate to one block";
      EXPECT_EQ(*inflated, expected[i]);
    }
  }
  EXPECT_GE(diskimage_get_end_of_data(h), 76u + 8u * expected.size() + 8u);
}

Bytes with_sector(Bytes block, std::uint32_t k, const Bytes &sector) {
  std::memcpy(block.data() + std::size_t{k} * 512, sector.data(), 512);
  return block;
}

// Every rewrite of a zlib block puts its new stored form where no live
// entry points: never over the bytes its current entry points to.  Freed
// regions are reused, so rewrites that fit keep the file from growing.
TEST(BlockStore, ZlibRewritesNeverOverwriteTheLiveForm) {
  fx::LibraryEnv env;
  std::vector<Bytes> blocks = {Bytes(kBlockBytes, 0),
                               fx::make_data(fx::Fill::compressible, kBlockBytes, 1), Bytes()};
  fx::ImageBuilder b(fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBs, 3, 1, kBs));
  b.add_deflated(0, blocks[0]).add_deflated(1, blocks[1]);
  env.fs.put("z.img", b.build());
  diskimage_handle *h = diskimage_open("z.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  const Entry live1 = fx::file_entry(env.fs.get("z.img"), 1);

  auto overlaps = [](Entry x, Entry y) {
    return x.offset < y.offset + y.length && y.offset < x.offset + x.length;
  };
  auto write = [&](std::uint32_t sector, const Bytes &data) {
    const Entry old = fx::file_entry(env.fs.get("z.img"), sector / kBs);
    ASSERT_EQ(diskimage_write(h, sector, 1, data.data()), 1u);
    blocks[sector / kBs] = with_sector(blocks[sector / kBs], sector % kBs, data);
    const Entry now = fx::file_entry(env.fs.get("z.img"), sector / kBs);
    EXPECT_FALSE(overlaps(now, old)) << "rewritten over its live form";
    EXPECT_FALSE(overlaps(now, live1)) << "written over another block";
    for (std::uint32_t s = 0; s < 2 * kBs; ++s)
      ASSERT_EQ(fx::read_sectors(h, s, 1), fx::sector_of(blocks[s / kBs], s % kBs)) << s;
    expect_file_holds(h, env.fs.get("z.img"), DISKIMAGE_COMPRESSION_ZLIB, blocks);
  };

  // Grows: a random sector makes block 0 compress worse; it moves to the end.
  const std::uint64_t end0 = diskimage_get_end_of_data(h);
  write(3, fx::make_data(fx::Fill::random, 512, 7));
  const Entry grown = fx::file_entry(env.fs.get("z.img"), 0);
  EXPECT_EQ(grown.offset, end0);
  EXPECT_EQ(diskimage_get_end_of_data(h), end0 + grown.length);

  // Rewrites of every shape (shorter, raw, compressible again), many times
  // over: each goes elsewhere, and once the freed regions can take them
  // the file stops growing.
  std::vector<std::size_t> sizes;
  for (int round = 0; round < 6; ++round) {
    write(3, Bytes(512, 0));
    for (std::uint32_t s = 0; s < kBs; ++s)
      write(s, fx::make_data(fx::Fill::random, 512, 100 + s));
    EXPECT_EQ(fx::file_entry(env.fs.get("z.img"), 0).length, kBlockBytes) << "stored raw";
    write(0, Bytes(512, 0));
    sizes.push_back(env.fs.get("z.img").size());
  }
  EXPECT_EQ(sizes[2], sizes.back()) << "the file kept growing although freed space fits";

  // Block 1 untouched throughout; everything survives a reopen.
  diskimage_close(h);
  h = diskimage_open("z.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fx::read_sectors(h, 0, 2 * kBs), [&] {
    Bytes all = blocks[0];
    all.insert(all.end(), blocks[1].begin(), blocks[1].end());
    return all;
  }());
  expect_file_holds(h, env.fs.get("z.img"), DISKIMAGE_COMPRESSION_ZLIB, blocks);
}

// The modified flag goes first (the 4-byte flags field alone, once per
// handle), then the stored form, then the map entry that points at it.
TEST(BlockStore, FlagThenDataThenMapEntry) {
  fx::LibraryEnv env;
  fx::ImageBuilder b(fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBs, 2, 1, kBs));
  b.add_deflated(0, Bytes(kBlockBytes, 0));
  env.fs.put("z.img", b.build());
  diskimage_handle *h = diskimage_open("z.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  env.ff.clear_log();
  const Bytes s = fx::make_data(fx::Fill::random, 512, 1);
  ASSERT_EQ(diskimage_write(h, 1, 1, s.data()), 1u);
  auto writes = env.ff.transfers(Op::write, "z.img");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].offset, 16u);
  EXPECT_EQ(writes[0].count, 4u);
  EXPECT_GE(writes[1].offset, 76u + 16 + 8);
  EXPECT_EQ(writes[2].offset, 76u);
  EXPECT_EQ(writes[2].count, 8u);
  EXPECT_EQ(fx::get_be32(env.fs.get("z.img"), 16),
            DISKIMAGE_FLAG_WRITABLE | DISKIMAGE_FLAG_MODIFIED);
  EXPECT_EQ(diskimage_get_header(h)->flags, DISKIMAGE_FLAG_WRITABLE | DISKIMAGE_FLAG_MODIFIED);

  // Once per handle: the next write is data and entry only.
  env.ff.clear_log();
  ASSERT_EQ(diskimage_write(h, 2, 1, s.data()), 1u);
  writes = env.ff.transfers(Op::write, "z.img");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].offset, 76u);
}

// A header longer than 76 bytes keeps its length: only the flags field is
// written, and the image still opens with its map where the length says.
TEST(BlockStore, ModifiedFlagKeepsALongerHeader) {
  fx::LibraryEnv env;
  diskimage_header hd = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBs, 2, 1, kBs);
  hd.length = 96;
  Bytes file = fx::encode_header(hd);
  file.resize(96 + 2 * 8, 0);
  file.insert(file.end(), {'E', 'n', 'd', 'O', 'f', 'L', 'i', 's'});
  env.fs.put("long.img", file);
  diskimage_handle *h = diskimage_open("long.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes s = fx::make_data(fx::Fill::random, 512, 4);
  ASSERT_EQ(diskimage_write(h, 9, 1, s.data()), 1u);
  diskimage_close(h);
  EXPECT_EQ(fx::get_be32(env.fs.get("long.img"), 8), 96u);
  h = diskimage_open("long.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(diskimage_get_header(h)->flags & DISKIMAGE_FLAG_MODIFIED, DISKIMAGE_FLAG_MODIFIED);
  EXPECT_EQ(fx::read_sectors(h, 9, 1), s);
}

// Uncompressed: a write into a stored block is one 512-byte write in place
// (after the modified flag), changes exactly those bytes, and a write into
// the cached block is seen by the next read without any file access.
TEST(BlockStore, UncompressedWriteChangesExactlyOneSector) {
  fx::LibraryEnv env;
  const Bytes data = fx::make_data(fx::Fill::random, kBlockBytes, 2);
  fx::ImageBuilder b(fx::make_header(DISKIMAGE_COMPRESSION_NONE, kBs, 2, 1, kBs));
  b.add_raw(1, data);
  env.fs.put("u.img", b.build());
  diskimage_handle *h = diskimage_open("u.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(fx::read_sectors(h, kBs + 1, 1), fx::sector_of(data, 1));  // block 1 cached

  const Bytes before = env.fs.get("u.img");
  const Bytes s = fx::make_data(fx::Fill::random, 512, 3);
  env.ff.clear_log();
  ASSERT_EQ(diskimage_write(h, kBs + 5, 1, s.data()), 1u);
  ASSERT_EQ(env.ff.calls().size(), 2u);
  EXPECT_EQ(env.ff.calls()[0].offset, 16u);  // the flags field
  const fx::Call &w = env.ff.calls()[1];
  EXPECT_EQ(w.op, Op::write);
  EXPECT_EQ(w.count, 512u);
  const Entry e = fx::file_entry(before, 1);
  EXPECT_EQ(w.offset, e.offset + 5 * 512);
  const Bytes &after = env.fs.get("u.img");
  ASSERT_EQ(after.size(), before.size());
  std::size_t changed_from = after.size(), changed_to = 0;
  for (std::size_t i = 20; i < after.size(); ++i)
    if (after[i] != before[i]) {
      changed_from = std::min(changed_from, i);
      changed_to = i;
    }
  EXPECT_GE(changed_from, e.offset + 5 * 512);
  EXPECT_LT(changed_to, e.offset + 6 * 512);

  env.ff.clear_log();
  EXPECT_EQ(fx::read_sectors(h, kBs + 5, 1), s);
  EXPECT_EQ(fx::read_sectors(h, kBs, 1), fx::sector_of(data, 0));
  EXPECT_TRUE(env.ff.calls().empty()) << "read of the cached block touched the file";
}

// Reads within the cached block need no file access, in a zlib image too;
// a different block is one read of its stored form.
TEST(BlockStore, CachedBlockServesReadsWithoutFileAccess) {
  fx::LibraryEnv env;
  const Bytes a = fx::make_data(fx::Fill::compressible, kBlockBytes, 1);
  const Bytes c = fx::make_data(fx::Fill::random, kBlockBytes, 2);
  fx::ImageBuilder b(fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBs, 2, 1, kBs));
  b.add_deflated(0, a).add_raw(1, c);
  env.fs.put("z.img", b.build());
  diskimage_handle *h = diskimage_open("z.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  env.ff.clear_log();
  ASSERT_EQ(fx::read_sectors(h, 0, 1), fx::sector_of(a, 0));
  EXPECT_EQ(env.ff.count(Op::read), 1u);
  for (std::uint32_t s = 1; s < kBs; ++s) ASSERT_EQ(fx::read_sectors(h, s, 1), fx::sector_of(a, s));
  EXPECT_EQ(env.ff.count(Op::read), 1u);
  ASSERT_EQ(fx::read_sectors(h, kBs, kBs), c);
  EXPECT_EQ(env.ff.count(Op::read), 2u);
  ASSERT_EQ(env.ff.calls().back().count, kBlockBytes);
}

}  // namespace
