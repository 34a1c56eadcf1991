// The image format's codecs: header decoding, map entries, stored blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;

TEST(Format, MapEntryEncoding) {
  struct Case { std::uint8_t bytes[8]; std::uint64_t offset; std::uint32_t length; };
  const Case cases[] = {
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFC}, 764, 4096},
      {{0xFF, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFC}, 764, 2047 * 512},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, (std::uint64_t{1} << 44) - 1, 0xFFFFF},
      {{0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}, 0x0123456789ABCDull & ((1ull << 44) - 1),
       0x00012},
  };
  for (const Case &c : cases) {
    std::uint64_t off = 7;
    std::uint32_t len = 7;
    diskimage_decode_map_entry(c.bytes, &off, &len);
    EXPECT_EQ(off, c.offset);
    EXPECT_EQ(len, c.length);
    Bytes enc;
    fx::put_be64(enc, 0, fx::encode_entry({c.offset, c.length}));
    EXPECT_EQ(std::memcmp(enc.data(), c.bytes, 8), 0);
  }
}

TEST(Format, DecodeHeaderTakesValuesAsStored) {
  diskimage_header h = fx::make_header(2, 0, 0, 3, 4, 0xFFFFFFF0u, 0x11);
  h.length = 12;
  h.version = 99;
  h.total_blocks = 0xDEADBEEF;
  fx::fill_md5(h.parent_md5, 0x22);
  const Bytes bytes = fx::encode_header(h);
  diskimage_header out;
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
    EXPECT_EQ(diskimage_last_error(), c.expected) << c.what;
    EXPECT_EQ(h != nullptr, c.expected == DISKIMAGE_ERR_NONE) << c.what;
    diskimage_close(h);
    EXPECT_TRUE(env.ff.open_files().empty()) << c.what;
  }
}

TEST(Format, DecodeBlock) {
  const std::uint32_t bs = 8, bytes = bs * 512;
  const Bytes data = fx::make_data(fx::Fill::compressible, bytes, 3);
  const Bytes deflated = fx::deflate_raw(data);
  ASSERT_LT(deflated.size(), bytes);
  Bytes out(bytes);
  EXPECT_EQ(diskimage_decode_block(1, bs, deflated.data(), static_cast<std::uint32_t>(deflated.size()),
                                   out.data()),
            DISKIMAGE_ERR_NONE);
  EXPECT_EQ(out, data);
  std::fill(out.begin(), out.end(), 0);
  EXPECT_EQ(diskimage_decode_block(0, bs, data.data(), bytes, out.data()), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(out, data);

  struct Bad { const char *what; std::uint32_t compression, block_size, length; const void *stored;
               diskimage_error expected; };
  const Bytes one_short(deflated.begin(), deflated.begin() + static_cast<std::ptrdiff_t>(deflated.size() / 2));
  const Bytes other = fx::deflate_raw(Bytes(bytes - 512, 0));  // inflates to too few bytes
  const Bytes more = fx::deflate_raw(Bytes(bytes + 512, 0));   // inflates to too many
  Bytes trailing = deflated;                                   // stream, then junk
  trailing.insert(trailing.end(), {1, 2, 3});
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

}  // namespace
