// The image format's codecs: header decoding, map entries, stored blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;

// An entry is one big-endian 64-bit word with the stored length in the top 20 bits and the offset
// in the low 44. The bytes 01 00 00 00 00 00 02 FC split into 0x01000 = 4096 and 0x2FC = 764.
TEST(Format, MapEntryEncoding) {
  struct Case { std::uint8_t bytes[8]; std::uint64_t offset; std::uint32_t length; };
  // The second row is the largest block, 2047 sectors or 1048064 bytes, which still fits in 20
  // bits. The last row runs through ascending digits, so a split in the wrong place shows: length
  // 0x00012, offset 0x3456789ABCD.
  const Case cases[] = {
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFC}, 764, 4096},
      {{0xFF, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFC}, 764, 2047 * 512},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, (std::uint64_t{1} << 44) - 1, 0xFFFFF},
      {{0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}, 0x0123456789ABCDull & ((1ull << 44) - 1),
       0x00012},
  };
  for (const Case &c : cases) {
    // Both outputs start at a value that no row expects, so the all-zero entry passes only if the
    // decoder really writes its zeros.
    std::uint64_t off = 7;
    std::uint32_t len = 7;
    diskimage_decode_map_entry(c.bytes, &off, &len);
    EXPECT_EQ(off, c.offset);
    EXPECT_EQ(len, c.length);
    Bytes enc;
    // The way back goes through the fixtures' encoder, which ties it to the same byte layout as
    // the decoder. Images built by the other tests depend on that agreement.
    fx::put_be64(enc, 0, fx::encode_entry({c.offset, c.length}));
    EXPECT_EQ(std::memcmp(enc.data(), c.bytes, 8), 0);
  }
}

TEST(Format, DecodeHeaderTakesValuesAsStored) {
  // Compression 2, block size 0 and the values set below break the header rules, yet decoding must
  // succeed. Judging the values is left to diskimage_check_header and to open.
  diskimage_header h = fx::make_header(2, 0, 0, 3, 4, 0xFFFFFFF0u, 0x11);
  h.length = 12;
  h.version = 99;
  h.total_blocks = 0xDEADBEEF;
  fx::fill_md5(h.parent_md5, 0x22);
  const Bytes bytes = fx::encode_header(h);
  diskimage_header out;
  // Filling the output first makes a field that the decoder leaves unset differ from h in the
  // comparison of the whole struct.
  std::memset(&out, 0xCC, sizeof out);
  ASSERT_EQ(diskimage_decode_header(bytes.data(), &out), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(std::memcmp(&out, &h, sizeof h), 0);
}

TEST(Format, DecodeHeaderRefusals) {
  const Bytes good = fx::encode_header(fx::make_header(0, 8, 10, 4, 17));
  diskimage_header out;
  EXPECT_EQ(diskimage_decode_header(nullptr, &out), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_decode_header(good.data(), nullptr), DISKIMAGE_ERR_BAD_ARGUMENT);
  for (std::size_t i = 0; i < 8; ++i) {
    // Each round starts from a good copy, so exactly one signature byte is wrong and a comparison
    // that skips a byte is caught at that index.
    Bytes b = good;
    b[i] ^= 0x20;  // case flip or other change in any byte of the signature
    EXPECT_EQ(diskimage_decode_header(b.data(), &out), DISKIMAGE_ERR_NOT_AN_IMAGE) << i;
  }
}

// Opening files whose header is short or misspelt.
TEST(Format, OpenShortOrUnsignedFile) {
  fx::LibraryEnv env;
  const Bytes good = fx::ImageBuilder(fx::make_header(0, 8, 10, 4, 17)).build();
  struct Case { const char *what; Bytes bytes; diskimage_error expected; };
  Bytes lower = good;
  lower[0] = 'p';
  Bytes last = good;
  last[7] = 'E';
  // The two 75-byte rows expect the same error although only one has the right signature, so the
  // length is judged before the signature. With 76 bytes the header is complete, but what must
  // follow it is not there, and open still reports a failed read.
  const Case cases[] = {
      {"empty", {}, DISKIMAGE_ERR_READ_FAILED},
      {"75 bytes", Bytes(good.begin(), good.begin() + 75), DISKIMAGE_ERR_READ_FAILED},
      {"75 bytes of junk", Bytes(75, 'x'), DISKIMAGE_ERR_READ_FAILED},
      {"lower-case signature", lower, DISKIMAGE_ERR_NOT_AN_IMAGE},
      {"last signature byte", last, DISKIMAGE_ERR_NOT_AN_IMAGE},
      {"header only", Bytes(good.begin(), good.begin() + 76), DISKIMAGE_ERR_READ_FAILED},
      {"good", good, DISKIMAGE_ERR_NONE},
  };
  for (const Case &c : cases) {
    env.fs.put("x.img", c.bytes);
    diskimage_handle *h = diskimage_open("x.img", 0, nullptr);
    // The error is read before diskimage_close runs, so it is the one that open left. A successful
    // open has to leave DISKIMAGE_ERR_NONE.
    EXPECT_EQ(diskimage_last_error(), c.expected) << c.what;
    EXPECT_EQ(h != nullptr, c.expected == DISKIMAGE_ERR_NONE) << c.what;
    // For the refused rows h is null, so the test also relies on diskimage_close accepting a null
    // handle.
    diskimage_close(h);
    // A refused open has to close the file itself, since the caller got no handle to do it with.
    EXPECT_TRUE(env.ff.open_files().empty()) << c.what;
  }
}

TEST(Format, DecodeBlock) {
  // Block sizes count 512-byte sectors, so 8 gives a block of 4096 bytes.
  const std::uint32_t bs = 8, bytes = bs * 512;
  const Bytes data = fx::make_data(fx::Fill::compressible, bytes, 3);
  const Bytes deflated = fx::deflate_raw(data);
  // The stored form has to be shorter than the block, or the first call would not exercise
  // inflation of a short form.
  ASSERT_LT(deflated.size(), bytes);
  Bytes out(bytes);
  EXPECT_EQ(diskimage_decode_block(1, bs, deflated.data(), static_cast<std::uint32_t>(deflated.size()),
                                   out.data()),
            DISKIMAGE_ERR_NONE);
  EXPECT_EQ(out, data);
  // Without clearing, the next comparison could pass on the bytes that the first decode left
  // behind.
  std::fill(out.begin(), out.end(), 0);
  // With compression 0 the stored length equals the full 4096 bytes of the block, and the data
  // comes back unchanged.
  EXPECT_EQ(diskimage_decode_block(0, bs, data.data(), bytes, out.data()), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(out, data);

  struct Bad { const char *what; std::uint32_t compression, block_size, length; const void *stored;
               diskimage_error expected; };
  // Half of the stream, so the input runs out before the deflate data ends.
  const Bytes one_short(deflated.begin(), deflated.begin() + static_cast<std::ptrdiff_t>(deflated.size() / 2));
  // 3584 bytes, one sector under the 4096 that the block needs; the next one gives 4608, one
  // sector over.
  const Bytes other = fx::deflate_raw(Bytes(bytes - 512, 0));  // inflates to too few bytes
  const Bytes more = fx::deflate_raw(Bytes(bytes + 512, 0));   // inflates to too many
  Bytes trailing = deflated;                                   // stream, then junk
  trailing.insert(trailing.end(), {1, 2, 3});
  // The argument checks must come before any data is touched: "length above block" claims 4097
  // bytes of a 4096-byte buffer, and a 2048-sector block would need 1 MiB of output where out has
  // 4096 bytes. 2047 is the upper bound; 2048 * 512 = 1048576 would no longer fit the 20-bit
  // length of a map entry.
  const Bad bad[] = {
      {"length 0", 1, bs, 0, deflated.data(), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"length above block", 1, bs, bytes + 1, data.data(), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"block size 0", 1, 0, 1, deflated.data(), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"block size 2048", 1, 2048, 1, deflated.data(), DISKIMAGE_ERR_BAD_ARGUMENT},
      {"null stored", 1, bs, 4, nullptr, DISKIMAGE_ERR_BAD_ARGUMENT},
      {"truncated deflate", 1, bs, static_cast<std::uint32_t>(one_short.size()), one_short.data(),
       DISKIMAGE_ERR_INFLATE_FAILED},
      {"inflates short", 1, bs, static_cast<std::uint32_t>(other.size()), other.data(),
       DISKIMAGE_ERR_INFLATE_FAILED},
      {"inflates long", 1, bs, static_cast<std::uint32_t>(more.size()), more.data(),
       DISKIMAGE_ERR_INFLATE_FAILED},
      {"bytes after the stream", 1, bs, static_cast<std::uint32_t>(trailing.size()),
       trailing.data(), DISKIMAGE_ERR_INFLATE_FAILED},
      {"short form in uncompressed image", 0, bs, static_cast<std::uint32_t>(deflated.size()),
       deflated.data(), DISKIMAGE_ERR_INFLATE_FAILED},
  };
  for (const Bad &b : bad)
    EXPECT_EQ(diskimage_decode_block(b.compression, b.block_size, b.stored, b.length, out.data()),
              b.expected)
        << b.what;
}

// The rule table as tools see it: every header rule broken, in order, with
// its code and its words; the library refuses at open exactly the files a
// BAD_FILE finding marks.
TEST(FormatRules, HeaderFindingsAgreeWithOpen) {
  struct Case {
    const char *name;
    void (*change)(diskimage_header &h);
    // Expected texts in the order in which the check reports them.
    std::vector<std::string> reasons;
    // True when one of the findings carries DISKIMAGE_ERR_BAD_FILE. The other findings are only
    // reported, and the image still opens.
    bool refused;
  };
  // A longer header, an unknown version, a wrong block total and a parent flag without a digest do
  // not stop an open; a short header, an unknown compression and a bad block size do.
  const Case cases[] = {
      {"valid", [](diskimage_header &) {}, {}, false},
      {"length 80", [](diskimage_header &h) { h.length = 80; }, {}, false},
      {"length 40", [](diskimage_header &h) { h.length = 40; }, {"length 40 is below 76"}, true},
      {"version", [](diskimage_header &h) { h.version = 9; }, {"unknown format version 9"}, false},
      {"compression", [](diskimage_header &h) { h.compression = 7; }, {"unknown compression 7"}, true},
      {"block size", [](diskimage_header &h) { h.block_size = 0; }, {"block size 0 is outside 1 to 2047"}, true},
      {"total", [](diskimage_header &h) { h.total_blocks = 3; }, {"total blocks 3 (the geometry needs 4)"}, false},
      {"parent flag", [](diskimage_header &h) { h.flags |= DISKIMAGE_FLAG_HAS_PARENT; },
       {"has-parent flag with an all-zero parent digest"}, false},
      {"two at once",
       [](diskimage_header &h) {
         h.version = 2;
         // The total stays at 4 although 32 sectors would need just one block of 5000, and no
         // finding about it is expected. The total is not judged when the block size is out of
         // range.
         h.block_size = 5000;
       },
       {"unknown format version 2", "block size 5000 is outside 1 to 2047"}, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    fx::LibraryEnv env;
    // 1 x 2 x 16 = 32 sectors, at 8 per block. The change is applied afterwards, so the total
    // keeps the value for the unchanged geometry.
    diskimage_header h = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 8, 1, 2, 16);  // 4 blocks
    k.change(h);
    diskimage_finding findings[8] = {};
    const uint32_t count = diskimage_check_header(&h, findings, 8);
    // Stops the test on a mismatch, because the loop below indexes k.reasons by the number of
    // findings.
    ASSERT_EQ(count, k.reasons.size());
    bool bad_file = false;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(findings[i].reason, k.reasons[i]);
      bad_file = bad_file || findings[i].code == DISKIMAGE_ERR_BAD_FILE;
    }
    EXPECT_EQ(bad_file, k.refused);
    fx::ImageBuilder b(h);
    env.fs.put("x.img", b.build());
    diskimage_handle *handle = diskimage_open("x.img", 0, nullptr);
    // The same header now goes through a real open, which ties the verdict of
    // diskimage_check_header to what the library does.
    EXPECT_EQ(handle == nullptr, k.refused);
    if (k.refused) {
      EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_FILE);
    }
    diskimage_close(handle);
  }
}

// The map starts where the stored length says, at 80. Its 4 entries of 8 bytes end at 112, where
// the 8-byte cookie lies, and block data may start at 120.
TEST(FormatRules, LayoutFollowsTheStoredHeaderLength) {
  diskimage_header h = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 8, 1, 2, 16);
  h.length = 80;
  diskimage_layout layout{};
  ASSERT_EQ(diskimage_get_layout(&h, &layout), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(layout.map_offset, 80u);
  EXPECT_EQ(layout.map_bytes, 4u * DISKIMAGE_MAP_ENTRY_SIZE);
  EXPECT_EQ(layout.cookie_offset, 112u);
  EXPECT_EQ(layout.data_start, 120u);
  EXPECT_EQ(layout.block_bytes, 4096u);
  EXPECT_EQ(diskimage_get_layout(nullptr, &layout), DISKIMAGE_ERR_BAD_ARGUMENT);

  struct Case { uint64_t offset; uint32_t length; diskimage_error code; const char *reason; };
  // Offset and length must be both zero or both set. A set entry may hold at most 4096 bytes and
  // may not start before 120, so 116 is refused although it lies past the map. Length 10 is fine
  // here because the header says zlib.
  const Case cases[] = {
      {0, 0, DISKIMAGE_ERR_NONE, ""},
      {120, 4096, DISKIMAGE_ERR_NONE, ""},
      {120, 10, DISKIMAGE_ERR_NONE, ""},
      {0, 10, DISKIMAGE_ERR_BAD_FILE, "map entry with offset 0 and length 10"},
      {120, 0, DISKIMAGE_ERR_BAD_FILE, "map entry with offset 120 and length 0"},
      {120, 5000, DISKIMAGE_ERR_BAD_FILE, "stored length 5000 exceeds the block size 4096"},
      {116, 10, DISKIMAGE_ERR_BAD_FILE, "stored at 116, inside the header, map or cookie"},
  };
  for (const Case &k : cases) {
    // Zeroed for each entry, so a reason cannot carry over from the row before.
    diskimage_finding f{};
    EXPECT_EQ(diskimage_check_map_entry(&h, k.offset, k.length, &f), k.code) << k.offset << " " << k.length;
    EXPECT_STREQ(f.reason, k.reason);
  }
  // The entry at 120 with length 10 passed above. Without compression a stored block has to have
  // its full 4096 bytes, so the same entry is now refused.
  h.compression = DISKIMAGE_COMPRESSION_NONE;
  diskimage_finding f{};
  EXPECT_EQ(diskimage_check_map_entry(&h, 120, 10, &f), DISKIMAGE_ERR_BAD_FILE);
  EXPECT_STREQ(f.reason, "stored length 10 in an uncompressed image");
}

TEST(FormatRules, TemplateRulesAreTheOnesCreationApplies) {
  fx::LibraryEnv env;
  struct Case { void (*change)(diskimage_header &h); const char *reason; };
  const Case cases[] = {
      {[](diskimage_header &) {}, ""},
      {[](diskimage_header &h) { h.cylinders = 0; }, "a zero in the geometry"},
      {[](diskimage_header &h) { h.block_size = 2048; }, "block size 2048 is outside 1 to 2047"},
      {[](diskimage_header &h) { h.compression = 2; }, "unknown compression 2"},
      {[](diskimage_header &h) { h.flags |= DISKIMAGE_FLAG_HAS_PARENT; },
       "has-parent flag with an all-zero parent digest"},
      {[](diskimage_header &h) {
         // 65536 x 65536 x 16 is 2^36 sectors. A product kept in 32 bits would wrap to 0, so the
         // check needs wider arithmetic.
         h.cylinders = 65536;
         h.heads = 65536;
       },
       "the geometry 65536 x 65536 x 16 does not fit 32-bit sector numbers"},
  };
  for (const Case &k : cases) {
    diskimage_header t = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 8, 1, 2, 16);
    k.change(t);
    diskimage_finding f{};
    const diskimage_error rc = diskimage_check_template(&t, &f);
    EXPECT_STREQ(f.reason, k.reason);
    // An empty reason stands for a valid template; a broken rule gives BAD_ARGUMENT here, not the
    // BAD_FILE used for existing images.
    EXPECT_EQ(rc, *k.reason ? DISKIMAGE_ERR_BAD_ARGUMENT : DISKIMAGE_ERR_NONE);
    // Creation has to return the same code as the check did. All rows share one environment and
    // one file name.
    EXPECT_EQ(diskimage_create("t.img", &t), rc) << k.reason;
  }
}

}  // namespace
