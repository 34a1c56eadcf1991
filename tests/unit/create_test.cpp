// Image creation: the exact bytes of a new file, how the map is written,
// which templates are refused, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/library_env.h"

namespace {

using fx::Bytes;
using fx::Op;

diskimage_header templ(std::uint32_t block_size, std::uint32_t c, std::uint32_t h,
                       std::uint32_t s) {
  return fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, block_size, c, h, s);
}

TEST(Create, SmallGeometryIsByteExact) {
  fx::LibraryEnv env;
  // 10 x 4 x 17 is 680 sectors, in blocks of 8 that makes 85 blocks. The file is then 76 + 85 x 8
  // + 8 = 764 bytes, with the cookie starting at 756.
  diskimage_header t = templ(8, 10, 4, 17);
  fx::fill_md5(t.md5, 0x5A);
  t.length = 999;        // replaced
  t.total_blocks = 1;    // replaced
  t.version = 7;         // replaced
  // The template belongs to the caller: create must work out the replaced fields in a copy of its
  // own, so the struct is compared bytewise with this snapshot afterwards.
  const diskimage_header before = t;
  ASSERT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(std::memcmp(&before, &t, sizeof t), 0) << "template modified";

  const Bytes &f = env.fs.get("a.img");
  ASSERT_EQ(f.size(), 764u);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "PkdDrive");
  // Header integers are stored big-endian whatever the host's byte order. The 76 here and the 85
  // at offset 28 are computed values that displace the template's 999 and 1.
  EXPECT_EQ(fx::get_be32(f, 8), 76u);
  EXPECT_EQ(fx::get_be32(f, 12), 1u);
  EXPECT_EQ(fx::get_be32(f, 16), DISKIMAGE_FLAG_WRITABLE);
  EXPECT_EQ(fx::get_be32(f, 20), 1u);
  EXPECT_EQ(fx::get_be32(f, 24), 8u);
  EXPECT_EQ(fx::get_be32(f, 28), 85u);
  EXPECT_EQ(fx::get_be32(f, 32), 10u);
  EXPECT_EQ(fx::get_be32(f, 36), 4u);
  EXPECT_EQ(fx::get_be32(f, 40), 17u);
  // The template's digest is carried over unchanged, while the parent digest after it stays zero
  // because this image has no parent.
  for (int i = 44; i < 60; ++i) EXPECT_EQ(f[i], 0x5A) << i;
  for (int i = 60; i < 76; ++i) EXPECT_EQ(f[i], 0) << i;
  // 85 map entries of 8 zero bytes each, which mark every block absent. ASSERT stops at the first
  // wrong byte instead of reporting hundreds.
  for (int i = 76; i < 756; ++i) ASSERT_EQ(f[i], 0) << i;
  EXPECT_EQ(std::string(f.begin() + 756, f.end()), "EndOfLis");
  EXPECT_TRUE(env.ff.open_files().empty());
}

TEST(Create, TotalBlocksRoundsUp) {
  struct Case { std::uint32_t bs, c, h, s, total; };
  // Partly filled last blocks count as whole ones: 680 sectors in blocks of 7 give 97 full blocks
  // and one sector over, so 98. 720 in blocks of 8 divide evenly and must stay at 90, and 2048 in
  // blocks of 2047 need 2.
  const Case cases[] = {{8, 10, 4, 17, 85}, {8, 10, 4, 18, 90}, {7, 10, 4, 17, 98},
                        {1, 1, 1, 1, 1},    {2047, 1, 1, 1, 1}, {2047, 1, 1, 2048, 2}};
  for (const Case &c : cases) {
    fx::LibraryEnv env;
    const diskimage_header t = templ(c.bs, c.c, c.h, c.s);
    ASSERT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
    const Bytes &f = env.fs.get("a.img");
    EXPECT_EQ(fx::get_be32(f, 28), c.total) << c.bs << " " << c.s;
    EXPECT_EQ(f.size(), 76u + 8u * c.total + 8u);
  }
}

// The map is written from one 8 KiB zero buffer: whole 1024-entry writes,
// then one write for the remainder, then the cookie.
TEST(Create, MapWrittenInWholeChunksPlusRemainder) {
  struct Case { std::uint32_t total; std::vector<std::uint32_t> map_writes; };
  // An entry takes 8 bytes, so 1024 blocks fill one 8192-byte write exactly and must not be
  // followed by an empty one. 1025 blocks leave 8 bytes over, and 2053 leave 5 entries, 40 bytes,
  // after two full writes.
  const Case cases[] = {{1024, {8192}}, {1025, {8192, 8}}, {3, {24}}, {2048 + 5, {8192, 8192, 40}}};
  for (const Case &c : cases) {
    fx::LibraryEnv env;
    // With one sector per block, one head and one sector per track, the cylinder count is the
    // block count.
    const diskimage_header t = templ(1, c.total, 1, 1);
    ASSERT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
    const auto writes = env.ff.transfers(Op::write, "a.img");
    // Header, map writes and cookie. The count has to be asserted before the loop below indexes
    // into the list.
    ASSERT_EQ(writes.size(), 1 + c.map_writes.size() + 1) << c.total;
    EXPECT_EQ(writes[0].offset, 0u);
    EXPECT_EQ(writes[0].count, 76u);
    std::uint64_t at = 76;
    for (std::size_t i = 0; i < c.map_writes.size(); ++i) {
      EXPECT_EQ(writes[1 + i].offset, at) << c.total << " write " << i;
      EXPECT_EQ(writes[1 + i].count, c.map_writes[i]) << c.total << " write " << i;
      // Advancing by the size just written makes the next offset check prove that the writes join
      // without gap or overlap.
      at += writes[1 + i].count;
    }
    EXPECT_EQ(writes.back().offset, at);
    EXPECT_EQ(writes.back().count, 8u);
    EXPECT_EQ(env.fs.get("a.img").size(), 76u + 8u * c.total + 8u);
  }
}

TEST(Create, TemplateRefusals) {
  struct Case {
    const char *what;
    diskimage_header t;
    diskimage_error expected;
  };
  // Starts from a template that create accepts and applies one change, so a refusal can be traced
  // to that change.
  auto with = [](auto change) {
    diskimage_header t = templ(8, 10, 4, 17);
    change(t);
    return t;
  };
  // The limits are tested from both sides: block size 2047 passes and 2048 does not. In the last
  // case 0xFFFFFFF8 sectors plus 7 is 0xFFFFFFFF, which still fits 32 bits; with 0xFFFFFFFF
  // sectors the same addition wraps.
  const Case cases[] = {
      {"block size 0", with([](auto &t) { t.block_size = 0; }), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"block size 2048", with([](auto &t) { t.block_size = 2048; }), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"block size 0xFFFFFFFF", with([](auto &t) { t.block_size = 0xFFFFFFFFu; }),
       DISKIMAGE_ERR_BAD_ARGUMENT},
      {"block size 2047", with([](auto &t) { t.block_size = 2047; }), DISKIMAGE_ERR_NONE},
      {"compression 1", with([](auto &t) { t.compression = 1; }), DISKIMAGE_ERR_NONE},
      {"compression 0", with([](auto &t) { t.compression = 0; }), DISKIMAGE_ERR_NONE},
      {"compression 2", with([](auto &t) { t.compression = 2; }), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"has parent, zero parent md5",
       with([](auto &t) { t.flags |= DISKIMAGE_FLAG_HAS_PARENT; }), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"has parent, first md5 byte set",
       with([](auto &t) { t.flags |= DISKIMAGE_FLAG_HAS_PARENT; t.parent_md5[0] = 1; }),
       DISKIMAGE_ERR_NONE},
      {"has parent, last md5 byte set",
       with([](auto &t) { t.flags |= DISKIMAGE_FLAG_HAS_PARENT; t.parent_md5[15] = 0x80; }),
       DISKIMAGE_ERR_NONE},
      {"zero cylinders", with([](auto &t) { t.cylinders = 0; }), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"zero heads", with([](auto &t) { t.heads = 0; }), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"zero sectors", with([](auto &t) { t.sectors = 0; }), DISKIMAGE_ERR_BAD_ARGUMENT},
      // 65536 x 256 x 256 = 2^32 sectors: the 32-bit product wraps to 0.
      {"product is 2^32", with([](auto &t) { t.cylinders = 65536; t.heads = 256; t.sectors = 256; }),
       DISKIMAGE_ERR_BAD_ARGUMENT},
      // 2^32 + 16 sectors would wrap to a tiny image.
      {"product wraps small",
       with([](auto &t) { t.cylinders = 0x10000001u; t.heads = 16; t.sectors = 1; }),
       DISKIMAGE_ERR_BAD_ARGUMENT},
      // Product fits (2^32 - 1) but adding block size - 1 does not.
      {"product plus block size wraps",
       with([](auto &t) { t.cylinders = 0xFFFFFFFFu; t.heads = 1; t.sectors = 1; }),
       DISKIMAGE_ERR_BAD_ARGUMENT},
      {"product plus block size just fits",
       with([](auto &t) { t.cylinders = 0xFFFFFFFFu - 7; t.heads = 1; t.sectors = 1; t.block_size = 8; }),
       DISKIMAGE_ERR_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The successful large case writes a 4 GiB map: check only that it gets
    // as far as opening the file, by failing that open.
    const bool huge = c.expected == DISKIMAGE_ERR_NONE && c.t.cylinders > 1000000;
    fx::LibraryEnv env;
    // Getting as far as the open shows that the template was accepted, so this case expects
    // CANNOT_CREATE, not BAD_ARGUMENT.
    if (huge) env.ff.fail_at(Op::open, 1);
    const diskimage_error rc = diskimage_create("a.img", &c.t);
    EXPECT_EQ(diskimage_last_error(), rc);
    if (huge) {
      EXPECT_EQ(rc, DISKIMAGE_ERR_CANNOT_CREATE);
      continue;
    }
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(env.fs.exists("a.img"), rc == DISKIMAGE_ERR_NONE);
    if (rc != DISKIMAGE_ERR_NONE) {
      // Refusal has to come before the open, since opening for writing would already have emptied
      // an existing file of that name.
      EXPECT_EQ(env.ff.count(Op::open), 0u) << "opened a file";
    }
    EXPECT_TRUE(env.ff.open_files().empty());
  }
}

TEST(Create, NoInterfaceAttemptsNoFileOperation) {
  fx::LibraryEnv env;
  diskimage_set_file_interface(nullptr);
  const diskimage_header t = templ(8, 10, 4, 17);
  EXPECT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NO_FILE_INTERFACE);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_NO_FILE_INTERFACE);
  EXPECT_TRUE(env.ff.calls().empty());
  EXPECT_FALSE(env.fs.exists("a.img"));
}

TEST(Create, ArgumentsAbsent) {
  fx::LibraryEnv env;
  const diskimage_header t = templ(8, 10, 4, 17);
  // A null path and a null template give different codes, and both are found before any file call.
  EXPECT_EQ(diskimage_create(nullptr, &t), DISKIMAGE_ERR_CANNOT_OPEN);
  EXPECT_EQ(diskimage_create("a.img", nullptr), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(env.ff.calls().empty());
}

TEST(Create, FailingCreateOpenReportsCannotCreate) {
  fx::LibraryEnv env;
  const diskimage_header t = templ(8, 10, 4, 17);
  env.ff.fail_at(Op::open, 1);
  EXPECT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_CANNOT_CREATE);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_CREATE);
  ASSERT_EQ(env.ff.count(Op::open), 1u);
  // "wb" creates the file or empties an existing one; the count asserted above makes calls()[0]
  // valid.
  EXPECT_EQ(env.ff.calls()[0].mode, "wb");
}

// Every write of creation failing in turn, by one byte and by all of it.
TEST(Create, ShortWriteAnywhereGives10AndClosesTheFile) {
  for (fx::Short how : {fx::Short::by_one, fx::Short::zero}) {
    fx::LibraryEnv env;
    const diskimage_header t = templ(1, 1025, 1, 1);  // header, 2 map writes, cookie
    // The callback runs once per failing write, and n == 0 stands for the run in which nothing
    // fails. The sweep returns the number of writes, here 4: header, 8192 bytes of map, the last 8
    // bytes of map, cookie.
    const std::size_t writes = env.ff.sweep(Op::write, [&](std::size_t n) {
      // Clears what the previous round left, so the check that a partial file exists speaks for
      // this round.
      env.fs.remove("a.img");
      const diskimage_error rc = diskimage_create("a.img", &t);
      EXPECT_EQ(rc, n == 0 ? DISKIMAGE_ERR_NONE : DISKIMAGE_ERR_WRITE_FAILED) << "write " << n;
      EXPECT_EQ(diskimage_last_error(), rc);
      EXPECT_TRUE(env.ff.open_files().empty()) << "write " << n;
      if (n != 0) {
        EXPECT_TRUE(env.fs.exists("a.img")) << "partial file stays";
      }
    }, how);
    EXPECT_EQ(writes, 4u);
  }
}

TEST(Create, TruncatesAnExistingFile) {
  fx::LibraryEnv env;
  // Longer than the new image, so a create that overwrote without truncating would leave the size
  // at 100000.
  env.fs.put("a.img", Bytes(100000, 0xEE));
  const diskimage_header t = templ(8, 10, 4, 17);
  ASSERT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(env.fs.get("a.img").size(), 764u);
}

TEST(Create, SuccessResetsAnEarlierError) {
  fx::LibraryEnv env;
  // Block size 0 is refused and leaves an error behind; without it the last check would pass even
  // if success did not reset the code.
  diskimage_header bad = templ(0, 10, 4, 17);
  ASSERT_EQ(diskimage_create("a.img", &bad), DISKIMAGE_ERR_BAD_ARGUMENT);
  ASSERT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
  const diskimage_header good = templ(8, 10, 4, 17);
  ASSERT_EQ(diskimage_create("a.img", &good), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_NONE);
}

// A fresh image opens at once and every block is absent.
TEST(Create, NewImageOpensEmpty) {
  fx::LibraryEnv env;
  const diskimage_header t = templ(8, 10, 4, 17);
  ASSERT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
  diskimage_handle *h = diskimage_open("a.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  // The end of data lies after the cookie, at the full file size, because no block is stored yet.
  EXPECT_EQ(diskimage_get_end_of_data(h), 764u);
  for (std::uint32_t b = 0; b < 85; ++b) {
    // Nonzero starting values show that the call itself writes the zeros that mean an absent
    // block.
    std::uint64_t off = 1;
    std::uint32_t len = 1;
    ASSERT_EQ(diskimage_get_block_entry(h, b, &off, &len), DISKIMAGE_ERR_NONE);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(len, 0u);
  }
  diskimage_close(h);
}

}  // namespace
