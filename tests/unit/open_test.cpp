// Opening and closing images: refusals with their codes and no file left
// open, the parent check, end of data, the open-image list.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Op;

// An image opened with a non-zero writable argument needs this flag in its header; without it the
// open ends in DISKIMAGE_ERR_READ_ONLY.
constexpr std::uint32_t kWritable = DISKIMAGE_FLAG_WRITABLE;

// Only block 1 is stored; blocks 0 and 2 have no data. The 76-byte header, three 8-byte map
// entries and the 8-byte cookie put the first stored block at 76 + 24 + 8 = 108, an offset that
// later tests rely on.
Bytes small_image(std::uint32_t flags = kWritable, std::uint8_t md5 = 0x10) {
  fx::ImageBuilder b(fx::make_header(1, 2, 3, 1, 2, flags, md5));  // 3 blocks of 1 KiB
  b.add_deflated(1, fx::make_data(fx::Fill::compressible, 1024, 1));
  return b.build();
}

TEST(Open, RefusalsLeaveNoFileOpen) {
  fx::LibraryEnv env;
  const Bytes good = small_image();
  Bytes no_cookie = good;
  // The map ends at 76 + 24 = 100, so this changes the first cookie byte and leaves header and map
  // intact.
  no_cookie[76 + 3 * 8] = 'e';
  struct Case {
    const char *what;
    Bytes bytes;
    int writable;
    diskimage_error expected;
  };
  // The cut lengths pick the part that runs out: 107 bytes leave 7 of the 8 cookie bytes, 99 leave
  // 23 of the 24 map bytes, and 40 leave part of the header. A short cookie counts as a bad file,
  // a short map or header as a failed read. The 200 bytes of 'Q' are long enough for a header, so
  // that refusal comes from the contents.
  const Case cases[] = {
      {"good read-only", good, 0, DISKIMAGE_ERR_NONE},
      {"good writable", good, 1, DISKIMAGE_ERR_NONE},
      {"writable open of read-only image", small_image(0), 1, DISKIMAGE_ERR_READ_ONLY},
      {"read-only open of read-only image", small_image(0), 0, DISKIMAGE_ERR_NONE},
      {"cookie misspelt", no_cookie, 0, DISKIMAGE_ERR_BAD_FILE},
      {"file ends inside the cookie", Bytes(good.begin(), good.begin() + 76 + 24 + 7), 0,
       DISKIMAGE_ERR_BAD_FILE},
      {"file ends inside the map", Bytes(good.begin(), good.begin() + 76 + 23), 0,
       DISKIMAGE_ERR_READ_FAILED},
      {"not an image", Bytes(200, 'Q'), 0, DISKIMAGE_ERR_NOT_AN_IMAGE},
      {"header cut short", Bytes(good.begin(), good.begin() + 40), 0, DISKIMAGE_ERR_READ_FAILED},
  };
  for (const Case &c : cases) {
    env.fs.put("x.img", c.bytes);
    // Cleared for each case, so that the open count and calls()[0] below belong to this open
    // alone.
    env.ff.clear_log();
    diskimage_handle *h = diskimage_open("x.img", c.writable, nullptr);
    EXPECT_EQ(diskimage_last_error(), c.expected) << c.what;
    EXPECT_EQ(h != nullptr, c.expected == DISKIMAGE_ERR_NONE) << c.what;
    ASSERT_EQ(env.ff.count(Op::open), 1u);
    // The mode follows the caller's argument, even for an image whose header forbids writing: the
    // flags can be read only once the file is open.
    EXPECT_EQ(env.ff.calls()[0].mode, c.writable ? "rb+" : "rb") << c.what;
    // Checked before diskimage_close, so that a file left open by a refused open shows up here.
    if (h == nullptr) {
      EXPECT_TRUE(env.ff.open_files().empty()) << c.what;
    }
    diskimage_close(h);
    EXPECT_TRUE(env.ff.open_files().empty()) << c.what;
    EXPECT_EQ(env.fs.get("x.img"), c.bytes) << c.what << ": open or close wrote the file";
  }
}

TEST(Open, ArgumentRefusals) {
  fx::LibraryEnv env;
  env.fs.put("x.img", small_image());
  EXPECT_EQ(diskimage_open(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_OPEN);
  EXPECT_EQ(diskimage_open("missing.img", 0, nullptr), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_OPEN);
  // x.img exists and opened for writing is allowed, so only the injected failure can cause this
  // refusal.
  env.ff.fail_at(Op::open, 1);
  EXPECT_EQ(diskimage_open("x.img", 1, nullptr), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_OPEN);

  // A parent that is not a live handle is refused before the file is opened.
  diskimage_handle *p = diskimage_open("x.img", 0, nullptr);
  ASSERT_NE(p, nullptr);
  diskimage_close(p);
  env.ff.clear_log();
  // No other image is opened between the close and this call, since a new handle might reuse the
  // address and make p live again. The image also lacks the has-parent flag, yet the expected code
  // is not DISKIMAGE_ERR_WRONG_PARENT: the handle is checked before the match.
  EXPECT_EQ(diskimage_open("x.img", 0, p), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(env.ff.count(Op::open), 0u);
  alignas(64) std::uint8_t junk[256] = {};
  EXPECT_EQ(diskimage_open("x.img", 0, reinterpret_cast<diskimage_handle *>(junk)), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(env.ff.open_files().empty());
}

// Every read of a successful open failing in turn: open fails with a code,
// never crashes, never leaks the file.
TEST(Open, FailingReadAnywhere) {
  for (fx::Short how : {fx::Short::by_one, fx::Short::zero}) {
    fx::LibraryEnv env;
    env.fs.put("x.img", small_image());
    // The body takes n as the number of the read that fails, with 0 for the run in which none does
    // and the open must succeed.
    const std::size_t reads = env.ff.sweep(Op::read, [&](std::size_t n) {
      diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
      if (n == 0) {
        EXPECT_NE(h, nullptr);
      } else {
        EXPECT_EQ(h, nullptr) << "read " << n;
        const diskimage_error e = diskimage_last_error();
        // Both codes are right, depending on which read falls short: the cookie gives
        // DISKIMAGE_ERR_BAD_FILE, the header or map DISKIMAGE_ERR_READ_FAILED.
        EXPECT_TRUE(e == DISKIMAGE_ERR_READ_FAILED || e == DISKIMAGE_ERR_BAD_FILE)
            << "read " << n << " gave " << e;
      }
      diskimage_close(h);
      EXPECT_TRUE(env.ff.open_files().empty()) << "read " << n;
    }, how);
    EXPECT_GE(reads, 3u);  // header, map, cookie at least
  }
}

TEST(Open, ParentMustMatch) {
  fx::LibraryEnv env;
  diskimage_header ph = fx::make_header(1, 2, 3, 1, 2, kWritable, 0xA1);
  env.fs.put("p.img", fx::ImageBuilder(ph).build());
  diskimage_handle *parent = diskimage_open("p.img", 0, nullptr);
  ASSERT_NE(parent, nullptr);

  // Geometry and the child's own digest stay fixed, so only the flag or the recorded parent digest
  // can decide the result.
  auto child_with = [&](std::uint32_t flags, std::uint8_t parent_md5) {
    diskimage_header ch = fx::make_header(1, 2, 3, 1, 2, flags, 0xC1);
    fx::fill_md5(ch.parent_md5, parent_md5);
    return fx::ImageBuilder(ch).build();
  };
  struct Case { const char *what; Bytes bytes; diskimage_error expected; };
  const Case cases[] = {
      {"matching", child_with(DISKIMAGE_FLAG_HAS_PARENT | kWritable, 0xA1), DISKIMAGE_ERR_NONE},
      {"digest differs", child_with(DISKIMAGE_FLAG_HAS_PARENT | kWritable, 0xA2),
       DISKIMAGE_ERR_WRONG_PARENT},
      {"has-parent flag missing", child_with(kWritable, 0xA1), DISKIMAGE_ERR_WRONG_PARENT},
  };
  for (const Case &c : cases) {
    env.fs.put("c.img", c.bytes);
    diskimage_handle *h = diskimage_open("c.img", 1, parent);
    EXPECT_EQ(diskimage_last_error(), c.expected) << c.what;
    EXPECT_EQ(h != nullptr, c.expected == DISKIMAGE_ERR_NONE) << c.what;
    if (h != nullptr) {
      EXPECT_EQ(diskimage_get_parent(h), parent);
    }
    diskimage_close(h);
    // The parent must be the one file still open: a refused child leaves nothing behind, and
    // closing an accepted child does not close its parent.
    ASSERT_EQ(env.ff.open_files(), std::vector<std::string>{"p.img"}) << c.what;
  }
  // A difference image may be opened without its parent.
  env.fs.put("c.img", child_with(DISKIMAGE_FLAG_HAS_PARENT, 0xA1));
  diskimage_handle *h = diskimage_open("c.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(diskimage_get_parent(h), nullptr);
  std::uint8_t buf[512];
  // The child stores no blocks, so sector 0 could come only from the absent parent. The read must
  // fail rather than return zeros.
  EXPECT_EQ(diskimage_read(h, 0, 1, buf), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
}

// End of data: the cookie's end, or the end of the farthest stored block.
TEST(Open, EndOfDataFollowsTheFarthestBlock) {
  fx::LibraryEnv env;
  const diskimage_header h = fx::make_header(0, 1, 4, 1, 1);  // raw 512-byte blocks
  const std::uint64_t start = 76 + 4 * 8 + 8;                 // 116
  const Bytes a = fx::make_data(fx::Fill::random, 512, 1);
  const Bytes b = fx::make_data(fx::Fill::random, 512, 2);
  fx::ImageBuilder builder(h);
  builder.add_raw(2, a);                                      // at 116
  Bytes file = builder.build();
  // Block 0 stored far beyond, with a gap of junk before it.
  const std::uint64_t far = start + 512 + 3000;
  // Block 2 fills bytes 116 to 627, junk runs from 628 to 3627, and block 0 takes 3628 to 4139, so
  // the end of data is 4140.
  file.resize(far, 0xEE);
  file.insert(file.end(), b.begin(), b.end());
  // Map entry 0 sits right after the header and is stored big-endian.
  fx::put_be64(file, 76, fx::encode_entry({far, 512}));
  env.fs.put("x.img", file);

  diskimage_handle *img = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(diskimage_get_end_of_data(img), far + 512);
  EXPECT_EQ(fx::read_sectors(img, 0, 1), b);
  EXPECT_EQ(fx::read_sectors(img, 2, 1), a);

  // A new block goes into the dead bytes before the farthest block (no
  // entry covers them), not after the cookie over live data, nor at the end.
  const Bytes c = fx::make_data(fx::Fill::random, 512, 3);
  // Kept so that block 3 can be made unallocated again for the second half of the test.
  const Bytes before = env.fs.get("x.img");
  ASSERT_EQ(diskimage_write(img, 3, 1, c.data()), 1u);
  // The map entry is read from the file next, so it has to be written out first.
  ASSERT_EQ(diskimage_flush(img), DISKIMAGE_ERR_NONE);
  const fx::Entry placed = fx::file_entry(env.fs.get("x.img"), 3);
  // The block must fit wholly in the junk, so its offset lies between 628 and 3628 - 512 = 3116.
  EXPECT_GE(placed.offset, start + 512);
  EXPECT_LE(placed.offset + 512, far) << "not in the dead bytes before the farthest block";
  EXPECT_EQ(fx::read_sectors(img, 3, 1), c);
  diskimage_close(img);
  env.fs.put("x.img", before);

  // Give the image a parent that holds block 3, and write a sector of it.
  diskimage_header ph = fx::make_header(0, 1, 4, 1, 1, kWritable, 0x77);
  fx::ImageBuilder pb(ph);
  pb.add_raw(3, fx::make_data(fx::Fill::random, 512, 4));
  env.fs.put("p.img", pb.build());
  diskimage_header ch = h;
  fx::link_parent(ch, ph);
  // Swaps only the 76 header bytes for ones naming the parent. The new header must have the same
  // length, or every offset in the map would be wrong.
  env.fs.at("x.img").erase(env.fs.at("x.img").begin(), env.fs.at("x.img").begin() + 76);
  const Bytes head = fx::encode_header(ch);
  env.fs.at("x.img").insert(env.fs.at("x.img").begin(), head.begin(), head.end());
  diskimage_handle *p = diskimage_open("p.img", 0, nullptr);
  img = diskimage_open("x.img", 1, p);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(diskimage_write(img, 3, 1, c.data()), 1u);
  std::uint64_t off = 0;
  std::uint32_t len = 0;
  // Asked of the handle before the flush, then compared with the file's own entry after it. The
  // bounds are those of the parentless case: a parent holding block 3 must not change where the
  // child puts it.
  ASSERT_EQ(diskimage_get_block_entry(img, 3, &off, &len), DISKIMAGE_ERR_NONE);
  EXPECT_GE(off, start + 512);
  EXPECT_LE(off + 512, far) << "not in the dead bytes before the farthest block";
  EXPECT_EQ(len, 512u);
  ASSERT_EQ(diskimage_flush(img), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(fx::file_entry(env.fs.get("x.img"), 3), (fx::Entry{off, 512}));
  EXPECT_EQ(fx::read_sectors(img, 3, 1), c);
}

TEST(Open, CloseAllClosesNewestFirst) {
  fx::LibraryEnv env;
  for (const char *name : {"a.img", "b.img", "c.img"}) env.fs.put(name, small_image());
  ASSERT_NE(diskimage_open("a.img", 0, nullptr), nullptr);
  diskimage_handle *b = diskimage_open("b.img", 0, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(diskimage_open("c.img", 0, nullptr), nullptr);
  // A second handle on b.img, opened while the first is still live.
  ASSERT_NE(diskimage_open("b.img", 1, nullptr), nullptr);
  diskimage_close(b);  // unlinking from the middle of the list
  env.ff.clear_log();
  diskimage_close_all();
  // The b.img here is the second handle, the newest; the first was closed before the log was
  // cleared.
  EXPECT_EQ(env.ff.close_order(), (std::vector<std::string>{"b.img", "c.img", "a.img"}));
  EXPECT_TRUE(env.ff.open_files().empty());
  diskimage_close_all();  // nothing left
}

TEST(Open, HeaderAndInspection) {
  fx::LibraryEnv env;
  // The extra 0x100 bit must come back unchanged in the header.
  env.fs.put("x.img", small_image(kWritable | 0x100, 0x42));
  diskimage_handle *h = diskimage_open("x.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  const diskimage_header *hd = diskimage_get_header(h);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(hd->flags, kWritable | 0x100);
  EXPECT_EQ(hd->block_size, 2u);
  EXPECT_EQ(hd->total_blocks, 3u);
  EXPECT_EQ(hd->md5[0], 0x42);
  std::uint64_t off = 0;
  std::uint32_t len = 0;
  EXPECT_EQ(diskimage_get_block_entry(h, 1, &off, &len), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(off, 76u + 24 + 8);
  EXPECT_GT(len, 0u);
  // The entry gives the stored, deflated length, not the 1024 bytes the block unpacks to.
  EXPECT_LT(len, 1024u);
  EXPECT_EQ(diskimage_get_end_of_data(h), off + len);
  const diskimage_error before = diskimage_last_error();
  // Blocks run from 0 to 2, so 3 is the first index out of range.
  EXPECT_EQ(diskimage_get_block_entry(h, 3, &off, &len), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_get_block_entry(h, 0, nullptr, &len), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_get_block_entry(nullptr, 0, &off, &len), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_last_error(), before) << "inspection recorded its code";
  diskimage_close(h);
  // The closed handle is passed on purpose: each inspection call must answer with its refusal
  // value.
  EXPECT_EQ(diskimage_get_end_of_data(h), 0u);
  EXPECT_EQ(diskimage_get_parent(h), nullptr);
  EXPECT_EQ(diskimage_get_block_entry(h, 0, &off, &len), DISKIMAGE_ERR_BAD_ARGUMENT);
}

}  // namespace
