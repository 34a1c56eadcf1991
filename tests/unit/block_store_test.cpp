// The block store seen through sector writes and the bytes of the file:
// where stored forms go, what the map says, and that the file holds exactly
// what the map claims.
#include <gtest/gtest.h>

#include <algorithm>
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

// The library's view of block i's entry.
Entry memory_entry(diskimage_handle *h, std::uint32_t i) {
  std::uint64_t off = 0;
  std::uint32_t len = 0;
  EXPECT_EQ(diskimage_get_block_entry(h, i, &off, &len), DISKIMAGE_ERR_NONE);
  return Entry{off, len};
}

// Every rewrite of a zlib block puts its new stored form where nothing
// live points: never over the bytes its current entry points to, nor over
// another block's.  Once flushed, the map in the file says what the
// library says.  Freed regions are reused, so rewrites that fit keep the
// file from growing by more than their journal records.
TEST(BlockStore, ZlibRewritesNeverOverwriteTheLiveForm) {
  fx::LibraryEnv env;
  std::vector<Bytes> blocks = {Bytes(kBlockBytes, 0),
                               fx::make_data(fx::Fill::compressible, kBlockBytes, 1), Bytes()};
  fx::ImageBuilder b(fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBs, 3, 1, kBs));
  b.add_deflated(0, blocks[0]).add_deflated(1, blocks[1]);
  env.fs.put("z.img", b.build());
  diskimage_handle *h = diskimage_open("z.img", 1, nullptr);
  ASSERT_NE(h, nullptr);

  auto overlaps = [](Entry x, Entry y) {
    return x.offset < y.offset + y.length && y.offset < x.offset + x.length;
  };
  auto write = [&](std::uint32_t sector, const Bytes &data) {
    const Entry old = memory_entry(h, sector / kBs);
    ASSERT_EQ(diskimage_write(h, sector, 1, data.data()), 1u);
    blocks[sector / kBs] = with_sector(blocks[sector / kBs], sector % kBs, data);
    const Entry now = memory_entry(h, sector / kBs);
    EXPECT_FALSE(overlaps(now, old)) << "rewritten over its live form";
    EXPECT_FALSE(overlaps(now, memory_entry(h, 1))) << "written over another block";
    for (std::uint32_t s = 0; s < 2 * kBs; ++s)
      ASSERT_EQ(fx::read_sectors(h, s, 1), fx::sector_of(blocks[s / kBs], s % kBs)) << s;
    ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
    expect_file_holds(h, env.fs.get("z.img"), DISKIMAGE_COMPRESSION_ZLIB, blocks);
  };

  // Rewrites of every shape (shorter, raw, compressible again), many times
  // over, each flushed.
  std::vector<std::size_t> sizes;
  constexpr std::size_t kWritesPerRound = kBs + 2;
  for (int round = 0; round < 6; ++round) {
    write(3, Bytes(512, 0));
    for (std::uint32_t s = 0; s < kBs; ++s)
      write(s, fx::make_data(fx::Fill::random, 512, 100 + s));
    EXPECT_EQ(memory_entry(h, 0).length, kBlockBytes) << "stored raw";
    write(0, Bytes(512, 0));
    sizes.push_back(env.fs.get("z.img").size());
  }
  // Each round stores a raw block several times over: without reuse the
  // file would grow by blocks, not by records.
  const std::size_t record_bytes = 48;
  EXPECT_LE(sizes.back() - sizes[2], (sizes.size() - 3) * kWritesPerRound * 2 * record_bytes)
      << "the file kept growing although freed space fits";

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
  diskimage_close(h);
}

// The bytes of old journal records between forms are free once their
// journal is sealed and durable, and small: rewrites of whole raw blocks
// never fit them, but a zero block's form does, and takes such a hole
// (the best fit), not a place in the larger space the old forms left, nor
// one at the end.
TEST(BlockStore, AFormShorterThanEveryOneBeforeTakesTheSmallestHoleItFits) {
  fx::LibraryEnv env;
  fx::ImageBuilder b(fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBs, 6, 1, kBs));
  for (std::uint32_t i = 0; i < 4; ++i) b.add_raw(i, fx::make_data(fx::Fill::random, kBlockBytes, 10 + i));
  env.fs.put("z.img", b.build());
  diskimage_handle *h = diskimage_open("z.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<Bytes> blocks(6);
  for (std::uint32_t i = 0; i < 3; ++i) {
    blocks[i] = fx::make_data(fx::Fill::random, kBlockBytes, 20 + i);
    ASSERT_EQ(diskimage_write(h, i * kBs, kBs, blocks[i].data()), kBs);
  }
  blocks[3] = fx::make_data(fx::Fill::random, kBlockBytes, 13);
  // Two flushes: the second makes the first one's anchor durable, and the
  // old forms and the journal's records free.
  ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
  ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
  const std::uint64_t end = diskimage_get_end_of_data(h);
  std::vector<std::uint64_t> records;  // each form went inline, after its record
  for (std::uint32_t i = 0; i < 3; ++i) records.push_back(memory_entry(h, i).offset - 48);

  blocks[5] = Bytes(kBlockBytes, 0);
  ASSERT_EQ(diskimage_write(h, 5 * kBs, kBs, blocks[5].data()), kBs);
  const Entry zero = memory_entry(h, 5);
  ASSERT_GT(zero.length, 0u);
  ASSERT_LT(zero.length, 48u);
  EXPECT_NE(std::find(records.begin(), records.end(), zero.offset), records.end())
      << "at " << zero.offset << ", not in a record's bytes (end of data " << end << ")";
  for (std::uint32_t i = 0; i < 4; ++i) {
    const Entry e = memory_entry(h, i);
    EXPECT_FALSE(zero.offset < e.offset + e.length && e.offset < zero.offset + zero.length) << "over block " << i;
  }
  ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
  expect_file_holds(h, env.fs.get("z.img"), DISKIMAGE_COMPRESSION_ZLIB, blocks);
  diskimage_close(h);
}

// The order of a write and its flush: the flags (modified and journal)
// before the first record; the map in place untouched until the flush,
// which syncs, writes the entry, syncs again, and only then writes the
// anchor naming the next journal.
TEST(BlockStore, FlagsThenRecordThenMapOnlyAtTheFlush) {
  fx::LibraryEnv env;
  fx::ImageBuilder b(fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBs, 2, 1, kBs));
  b.add_deflated(0, Bytes(kBlockBytes, 0));
  env.fs.put("z.img", b.build());
  diskimage_handle *h = diskimage_open("z.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  const std::uint64_t map_at = 76, data_start = 76 + 2 * 8 + 8;  // block 1's entry at 84
  const auto writes_to_map = [&](const std::vector<fx::Call> &calls, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].op == Op::write && calls[i].offset < map_at + 16 && calls[i].offset + calls[i].count > map_at + 8)
        return i;
    return calls.size();
  };
  env.ff.clear_log();
  const Bytes s = fx::make_data(fx::Fill::random, 512, 1);
  ASSERT_EQ(diskimage_write(h, kBs + 1, 1, s.data()), 1u);
  std::vector<fx::Call> calls = env.ff.calls();
  std::size_t flags = calls.size(), record = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op != Op::write) continue;
    if (calls[i].offset == 16 && calls[i].count == 4 && flags == calls.size()) flags = i;
    if (calls[i].offset >= data_start + 1024) record = i;
  }
  ASSERT_LT(flags, calls.size());
  EXPECT_LT(flags, record) << "a record reached the file before the flags";
  EXPECT_EQ(writes_to_map(calls, 0), calls.size()) << "block 1's entry written before a flush";
  EXPECT_EQ(fx::file_entry(env.fs.get("z.img"), 1), Entry{});
  EXPECT_EQ(fx::get_be32(env.fs.get("z.img"), 16),
            DISKIMAGE_FLAG_WRITABLE | DISKIMAGE_FLAG_MODIFIED | DISKIMAGE_FLAG_JOURNAL);

  env.ff.clear_log();
  ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
  calls = env.ff.calls();
  const std::size_t entry = writes_to_map(calls, 0);
  ASSERT_LT(entry, calls.size());
  std::size_t syncs_before = 0, syncs_after = 0, anchor = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == Op::sync) (i < entry ? syncs_before : syncs_after)++;
    if (calls[i].op == Op::write && calls[i].offset >= data_start && calls[i].offset < data_start + 1024)
      anchor = i;
  }
  EXPECT_EQ(syncs_before, 1u);
  EXPECT_EQ(syncs_after, 1u) << "a flush costs two syncs";
  ASSERT_LT(anchor, calls.size());
  EXPECT_GT(anchor, entry);
  EXPECT_EQ(calls.back().op, Op::write) << "the anchor comes after the second sync";
  EXPECT_EQ(fx::file_entry(env.fs.get("z.img"), 1), memory_entry(h, 1));
  diskimage_close(h);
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

// Uncompressed: a write into a stored block is copy-on-write too, so no
// sector is ever overwritten in place (a torn sector would be neither old
// nor new): the block's old bytes stay as they were, and a write into the
// cached block is seen by the next read without any file access.
TEST(BlockStore, UncompressedWriteLeavesTheOldBytesAlone) {
  fx::LibraryEnv env;
  const Bytes data = fx::make_data(fx::Fill::random, kBlockBytes, 2);
  fx::ImageBuilder b(fx::make_header(DISKIMAGE_COMPRESSION_NONE, kBs, 2, 1, kBs));
  b.add_raw(1, data);
  env.fs.put("u.img", b.build());
  diskimage_handle *h = diskimage_open("u.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(fx::read_sectors(h, kBs + 1, 1), fx::sector_of(data, 1));  // block 1 cached

  const Bytes s = fx::make_data(fx::Fill::random, 512, 3);
  ASSERT_EQ(diskimage_write(h, kBs + 5, 1, s.data()), 1u);
  ASSERT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
  const Entry before = memory_entry(h, 1);
  env.ff.clear_log();
  ASSERT_EQ(diskimage_write(h, kBs + 6, 1, s.data()), 1u);
  for (const fx::Call &c : env.ff.calls())
    if (c.op == Op::write) {
      EXPECT_FALSE(c.offset < before.offset + before.length && before.offset < c.offset + c.count)
          << "wrote over the block's live bytes at " << c.offset;
    }
  const Entry now = memory_entry(h, 1);
  EXPECT_EQ(now.length, kBlockBytes);
  EXPECT_NE(now.offset, before.offset);

  env.ff.clear_log();
  EXPECT_EQ(fx::read_sectors(h, kBs + 5, 1), s);
  EXPECT_EQ(fx::read_sectors(h, kBs + 6, 1), s);
  EXPECT_EQ(fx::read_sectors(h, kBs, 1), fx::sector_of(data, 0));
  EXPECT_TRUE(env.ff.calls().empty()) << "read of the cached block touched the file";
  diskimage_close(h);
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
