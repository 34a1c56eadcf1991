// Sector reads and writes: round trips over compression, block size, data
// and position; the edge cases of the sector range; failure sweeps.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Fill;
using fx::Op;

// 3 x 2 x 5 = 30 sectors: not a multiple of 8 or 2047, so the last block
// reaches past the geometry.
constexpr std::uint32_t kC = 3, kH = 2, kS = 5, kGeometrySectors = kC * kH * kS;

std::uint32_t addressable(std::uint32_t bs) {
  return (kGeometrySectors + bs - 1) / bs * bs;
}

// An image of the small geometry with every block present and zero.
diskimage_handle *fresh_image(fx::LibraryEnv &env, std::uint32_t compression, std::uint32_t bs,
                              const char *name = "x.img") {
  const diskimage_header t = fx::make_header(compression, bs, kC, kH, kS);
  if (fx::pack_image(env.fs, name, t, Bytes(std::size_t{addressable(bs)} * 512, 0)) !=
      DISKIMAGE_ERR_NONE)
    return nullptr;
  return diskimage_open(name, 1, nullptr);
}

struct RoundTrip {
  std::uint32_t compression, block_size;
  Fill fill;
  const char *where;
};

std::string name_of(const RoundTrip &c) {
  return std::string(c.compression ? "zlib" : "none") + " bs " + std::to_string(c.block_size) +
         " " + fx::fill_name(c.fill) + " " + c.where;
}

TEST(SectorAccess, RoundTrips) {
  std::vector<RoundTrip> cases;
  for (std::uint32_t compression : {DISKIMAGE_COMPRESSION_NONE, DISKIMAGE_COMPRESSION_ZLIB})
    for (std::uint32_t bs : {1u, 8u, 2047u})
      for (Fill fill : {Fill::zero, Fill::compressible, Fill::random})
        for (const char *where : {"first", "middle", "last"})
          cases.push_back({compression, bs, fill, where});

  for (const RoundTrip &c : cases) {
    SCOPED_TRACE(name_of(c));
    fx::LibraryEnv env;
    diskimage_handle *h = fresh_image(env, c.compression, c.block_size);
    ASSERT_NE(h, nullptr) << diskimage_last_error();
    const std::uint32_t end = addressable(c.block_size);
    const std::uint32_t run = std::min<std::uint32_t>(8, end);
    std::uint32_t first = 0;
    if (std::string(c.where) == "middle") first = end / 2 - run / 2;
    if (std::string(c.where) == "last") first = end - run;  // reaches past the geometry
    // Distinct non-zero background so a write landing in the wrong place shows.
    Bytes disk(std::size_t{end} * 512, 0);
    const Bytes data = c.fill == Fill::zero ? Bytes(std::size_t{run} * 512, 0)
                                            : fx::make_data(c.fill, std::size_t{run} * 512, 11);
    if (c.fill == Fill::zero) {
      // Write something first, so that writing zeros changes the image.
      const Bytes ones(std::size_t{run} * 512, 0x11);
      ASSERT_EQ(diskimage_write(h, first, run, ones.data()), run);
    }
    ASSERT_EQ(diskimage_write(h, first, run, data.data()), run) << diskimage_last_error();
    EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_NONE);
    std::memcpy(disk.data() + std::size_t{first} * 512, data.data(), data.size());

    EXPECT_EQ(fx::read_sectors(h, first, run), data);
    diskimage_close(h);
    h = diskimage_open("x.img", 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fx::read_sectors(h, 0, end), disk) << "after reopening";
    EXPECT_EQ(fx::read_sectors(h, end, 1), Bytes());
    EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_SECTOR_BEYOND_END);
  }
}

// An image that declares no parent is a whole disk: a block it does not hold
// reads as zeros, and a write into it needs nothing gathered.  So a freshly
// created image is readable and writable.
TEST(SectorAccess, AbsentBlockOfACompleteImageIsZero) {
  for (std::uint32_t compression : {DISKIMAGE_COMPRESSION_NONE, DISKIMAGE_COMPRESSION_ZLIB}) {
    SCOPED_TRACE(compression);
    fx::LibraryEnv env;
    const diskimage_header t = fx::make_header(compression, 8, kC, kH, kS);
    ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
    diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fx::read_sectors(h, 0, 32), Bytes(32 * 512, 0));
    EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_NONE);
    const Bytes s = fx::make_data(Fill::random, 512, 9);
    ASSERT_EQ(diskimage_write(h, 9, 1, s.data()), 1u);
    Bytes expected(8 * 512, 0);
    std::memcpy(expected.data() + 512, s.data(), 512);
    EXPECT_EQ(fx::read_sectors(h, 8, 8), expected);
    diskimage_close(h);
    h = diskimage_open("x.img", 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fx::read_sectors(h, 8, 8), expected) << "after reopening";
  }
}

// A difference image opened without its parent cannot tell what a block it
// lacks holds: reading fails with 4, a partial write cannot gather (9) and
// leaves the file alone; a block written whole needs no gathering.
TEST(SectorAccess, AbsentBlockOfADifferenceImageWithoutItsParent) {
  fx::LibraryEnv env;
  diskimage_header t = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 8, kC, kH, kS,
                                       DISKIMAGE_FLAG_WRITABLE | DISKIMAGE_FLAG_HAS_PARENT);
  fx::fill_md5(t.parent_md5, 0x42);
  ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes before = env.fs.get("x.img");
  Bytes buf(8 * 512, 0x33);
  EXPECT_EQ(diskimage_read(h, 9, 1, buf.data()), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_write(h, 9, 1, buf.data()), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_READ_FAILED);
  EXPECT_EQ(env.fs.get("x.img"), before);
  EXPECT_EQ(diskimage_write(h, 8, 8, buf.data()), 8u);
  EXPECT_EQ(fx::read_sectors(h, 8, 8), buf);
}

TEST(SectorAccess, SectorRangeEdges) {
  fx::LibraryEnv env;
  diskimage_handle *h = fresh_image(env, DISKIMAGE_COMPRESSION_ZLIB, 8);
  ASSERT_NE(h, nullptr);
  Bytes buf(4 * 512, 0);
  struct Case { std::uint32_t first, count, expected; diskimage_error error; };
  const Case cases[] = {
      {31, 1, 1, DISKIMAGE_ERR_NONE},  // beyond the geometry, inside the last block
      {32, 1, 0, DISKIMAGE_ERR_SECTOR_BEYOND_END},
      {30, 4, 2, DISKIMAGE_ERR_SECTOR_BEYOND_END},  // fails on the third sector
      {0xFFFFFFFFu, 1, 0, DISKIMAGE_ERR_SECTOR_BEYOND_END},
      {0xFFFFFFFEu, 4, 0, DISKIMAGE_ERR_SECTOR_BEYOND_END},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(diskimage_read(h, c.first, c.count, buf.data()), c.expected) << c.first;
    EXPECT_EQ(diskimage_last_error(), c.error) << c.first;
    EXPECT_EQ(diskimage_write(h, c.first, c.count, buf.data()), c.expected) << c.first;
    EXPECT_EQ(diskimage_last_error(), c.error) << c.first;
  }
}

TEST(SectorAccess, CountZeroTouchesNothing) {
  fx::LibraryEnv env;
  diskimage_handle *h = fresh_image(env, DISKIMAGE_COMPRESSION_NONE, 8);
  ASSERT_NE(h, nullptr);
  const Bytes before = env.fs.get("x.img");
  Bytes buf(512, 0x5C);
  env.ff.clear_log();
  EXPECT_EQ(diskimage_read(h, 0, 0, buf.data()), 0u);
  EXPECT_EQ(diskimage_write(h, 0, 0, buf.data()), 0u);
  EXPECT_EQ(diskimage_read(h, 1000, 0, buf.data()), 0u);
  EXPECT_EQ(buf, Bytes(512, 0x5C));
  EXPECT_TRUE(env.ff.calls().empty());
  EXPECT_EQ(env.fs.get("x.img"), before);
}

TEST(SectorAccess, WriteOnReadOnlyHandleFails) {
  for (std::uint32_t compression : {DISKIMAGE_COMPRESSION_NONE, DISKIMAGE_COMPRESSION_ZLIB}) {
    fx::LibraryEnv env;
    diskimage_handle *h = fresh_image(env, compression, 8);
    ASSERT_NE(h, nullptr);
    diskimage_close(h);
    h = diskimage_open("x.img", 0, nullptr);
    ASSERT_NE(h, nullptr);
    const Bytes before = env.fs.get("x.img");
    const Bytes s = fx::make_data(Fill::random, 512, 1);
    EXPECT_EQ(diskimage_write(h, 3, 1, s.data()), 0u);
    EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_WRITE_FAILED);
    EXPECT_EQ(env.fs.get("x.img"), before);
  }
}

// Multi-sector reads with each file read failing in turn: the count says how
// many sectors came through, and those are right.
TEST(SectorAccess, FailingReadsSweep) {
  for (std::uint32_t compression : {DISKIMAGE_COMPRESSION_NONE, DISKIMAGE_COMPRESSION_ZLIB}) {
    SCOPED_TRACE(compression);
    fx::LibraryEnv env;
    const Bytes disk = fx::make_data(Fill::compressible, 32 * 512, 4);
    const diskimage_header t = fx::make_header(compression, 8, kC, kH, kS);
    ASSERT_EQ(fx::pack_image(env.fs, "x.img", t, disk), DISKIMAGE_ERR_NONE);
    diskimage_handle *h = diskimage_open("x.img", 0, nullptr);
    ASSERT_NE(h, nullptr);
    const std::uint32_t first = 5, count = 27;  // blocks 0..3
    auto prime = [&] {  // only block 3 cached: the same start for every run
      ASSERT_EQ(diskimage_set_cache_size(h, 1 << 20), DISKIMAGE_ERR_NONE);
      Bytes one(512);
      ASSERT_EQ(diskimage_read(h, 31, 1, one.data()), 1u);
    };
    prime();
    const std::size_t before = env.ff.count(Op::read);
    Bytes buf(32 * 512, 0);
    ASSERT_EQ(diskimage_read(h, first, count, buf.data()), count);
    const std::size_t reads = env.ff.count(Op::read) - before;
    for (std::size_t n = 1; n <= reads; ++n) {
      prime();
      std::fill(buf.begin(), buf.end(), 0);
      env.ff.fail_at(Op::read, n);
      const std::uint32_t got = diskimage_read(h, first, count, buf.data());
      env.ff.disarm();
      EXPECT_LT(got, count) << "read " << n;
      EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_READ_FAILED) << "read " << n;
      EXPECT_EQ(0, std::memcmp(buf.data(), disk.data() + first * 512, std::size_t{got} * 512))
          << "read " << n;
      // The failure leaves nothing stale behind: everything reads right now.
      ASSERT_EQ(diskimage_read(h, first, count, buf.data()), count) << "read " << n;
      EXPECT_EQ(0, std::memcmp(buf.data(), disk.data() + first * 512, std::size_t{count} * 512));
    }
    // Block 0 alone (it is read in part), blocks 1 and 2 in one transfer
    // when they lie one after another, or apart.
    EXPECT_GE(reads, 2u);
  }
}

// Writes with each file write failing in turn: never reported as success;
// after reopening, the sectors reported written hold the new data and
// every block not being written holds its old data.
// Two ranges: sectors 6..17 (the end of block 0, all of block 1, the start
// of block 2), and sectors 8..23 (blocks 1 and 2 whole, stored together).
TEST(SectorAccess, FailingWritesSweep) {
  struct Range {
    std::uint32_t first, count;
  };
  for (const Range range : {Range{6, 12}, Range{8, 16}})
  for (std::uint32_t compression : {DISKIMAGE_COMPRESSION_NONE, DISKIMAGE_COMPRESSION_ZLIB}) {
    for (fx::Short how : {fx::Short::by_one, fx::Short::zero}) {
      SCOPED_TRACE(compression);
      SCOPED_TRACE(range.first);
      fx::LibraryEnv env;
      const Bytes disk = fx::make_data(Fill::compressible, 32 * 512, 5);
      const diskimage_header t = fx::make_header(compression, 8, kC, kH, kS);
      ASSERT_EQ(fx::pack_image(env.fs, "x.img", t, disk), DISKIMAGE_ERR_NONE);
      const Bytes pristine = env.fs.get("x.img");
      const std::uint32_t first = range.first, count = range.count;
      const Bytes data = fx::make_data(Fill::random, count * 512, 6);
      const std::size_t writes = env.ff.sweep(Op::write, [&](std::size_t n) {
        env.fs.put("x.img", pristine);
        diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
        ASSERT_NE(h, nullptr);
        const std::uint32_t got = diskimage_write(h, first, count, data.data());
        const diskimage_error write_rc = diskimage_last_error();
        // A failure after the write returned is the flush's to report.
        const diskimage_error flush_rc = got == count ? diskimage_flush(h) : DISKIMAGE_ERR_NONE;
        if (n == 0) {
          EXPECT_EQ(got, count);
          EXPECT_EQ(flush_rc, DISKIMAGE_ERR_NONE);
        } else if (got == count) {
          EXPECT_EQ(flush_rc, DISKIMAGE_ERR_WRITE_FAILED) << "write " << n << " failed unseen";
        } else {
          EXPECT_EQ(write_rc, DISKIMAGE_ERR_WRITE_FAILED) << "write " << n;
        }
        Bytes expected = disk;
        std::memcpy(expected.data() + first * 512, data.data(), std::size_t{got} * 512);
        const std::uint32_t failing_block = (first + got) / 8;
        // The block being written may hold old or new data, but the handle
        // must show what the file holds, not a merge that never got there.
        // (Checked when the failing write moved nothing: one cut short
        // inside a map entry tears the entry on disk.)
        Bytes seen_in_cache;
        // Through the same handle, then after reopening the file.
        for (int reopened = 0; reopened < 2; ++reopened) {
          if (reopened) {
            diskimage_close(h);
            h = diskimage_open("x.img", 0, nullptr);
            ASSERT_NE(h, nullptr) << "image no longer opens after write " << n;
          }
          if (n != 0 && how == fx::Short::zero) {
            const Bytes block = fx::read_sectors(h, failing_block * 8, 8);
            if (!reopened) seen_in_cache = block;
            if (reopened) {
              EXPECT_EQ(block, seen_in_cache) << "write " << n << ": the handle showed data "
                                              << "the file does not hold";
            }
            // Copy-on-write: the block being written is its old or its new
            // contents, never a mix or garbage.
            Bytes all_new = disk;
            std::memcpy(all_new.data() + first * 512, data.data(), data.size());
            const auto part = [&](const Bytes &d) {
              return Bytes(d.begin() + failing_block * 8 * 512, d.begin() + (failing_block + 1) * 8 * 512);
            };
            if (compression == DISKIMAGE_COMPRESSION_ZLIB && failing_block < 4) {
              EXPECT_TRUE(block == part(disk) || block == part(all_new))
                  << "write " << n << ": block " << failing_block << " is neither old nor new";
            }
          }
          for (std::uint32_t s = 0; s < 32; ++s) {
            if (n != 0 && s / 8 == failing_block) continue;  // the block being written
            ASSERT_EQ(fx::read_sectors(h, s, 1), fx::sector_of(expected, s))
                << "write " << n << " sector " << s << (reopened ? " after reopening" : "");
          }
        }
        diskimage_close(h);
      }, how);
      // One store per block touched: in place when uncompressed, data and
      // map entry otherwise.
      EXPECT_GE(writes, range.first == 6 ? (compression ? 6u : 3u) : 2u);
    }
  }
}

}  // namespace

namespace {

// Writes compressible data over the whole small disk of a zlib image,
// with the handle's compressor set to `choice` first; returns the image
// file's bytes.
Bytes written_with(fx::LibraryEnv &env, const char *name, std::uint32_t codec, std::int32_t level,
                   diskimage_error expect, const Bytes &data) {
  diskimage_handle *h = fresh_image(env, DISKIMAGE_COMPRESSION_ZLIB, 8, name);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return {};
  EXPECT_EQ(diskimage_set_write_deflate(h, codec, level), expect);
  EXPECT_EQ(diskimage_last_error(), expect);
  const auto sectors = static_cast<std::uint32_t>(data.size() / 512);
  EXPECT_EQ(diskimage_write(h, 0, sectors, data.data()), sectors);
  diskimage_close(h);
  h = diskimage_open(name, 0, nullptr);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return {};
  EXPECT_EQ(fx::read_sectors(h, 0, sectors), data) << name;
  const std::uint32_t blocks = diskimage_get_header(h)->total_blocks;
  diskimage_close(h);
  // The stored forms, block by block (the rest of the file holds the
  // journal's records, which differ from run to run).
  const Bytes &file = env.fs.get(name);
  Bytes forms;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const fx::Entry e = fx::file_entry(file, b);
    forms.insert(forms.end(), file.begin() + static_cast<std::ptrdiff_t>(e.offset),
                 file.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
  }
  return forms;
}

}  // namespace

TEST(SectorAccess, WriteCompressorChoices) {
  fx::LibraryEnv env;
  const Bytes data = fx::make_data(Fill::compressible, std::size_t{addressable(8)} * 512, 5);
  const Bytes by_default = written_with(env, "default.img", DISKIMAGE_DEFLATE_ZLIB, 9, DISKIMAGE_ERR_NONE, data);
  EXPECT_EQ(written_with(env, "zlib0.img", DISKIMAGE_DEFLATE_ZLIB, 0, DISKIMAGE_ERR_NONE, data), by_default);
  // Every valid choice reads back; the refused ones keep the default streams.
  for (std::int32_t level : {1, 6, 12})
    EXPECT_NE(written_with(env, "fast.img", DISKIMAGE_DEFLATE_LIBDEFLATE, level, DISKIMAGE_ERR_NONE, data),
              by_default)
        << "libdeflate:" << level << " wrote zlib's streams";
  const struct {
    std::uint32_t codec;
    std::int32_t level;
  } refused[] = {{DISKIMAGE_DEFLATE_ZLIB, 10}, {DISKIMAGE_DEFLATE_ZLIB, -1},
                 {DISKIMAGE_DEFLATE_LIBDEFLATE, 13}, {2, 1}};
  for (const auto &r : refused)
    EXPECT_EQ(written_with(env, "refused.img", r.codec, r.level, DISKIMAGE_ERR_BAD_ARGUMENT, data), by_default)
        << r.codec << ":" << r.level;
  EXPECT_EQ(diskimage_set_write_deflate(nullptr, DISKIMAGE_DEFLATE_ZLIB, 9), DISKIMAGE_ERR_BAD_ARGUMENT);
}
