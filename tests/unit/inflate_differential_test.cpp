// Decoding stored blocks must give exactly the results zlib alone gave, for
// every stream: the lenient rule of sector reads (any stream that yields a
// full block, whatever follows it) and the strict rule of
// diskimage_decode_block() (the stream also ends there and uses every
// stored byte).  The library decodes most streams with libdeflate, so both
// public paths are compared here with a plain zlib reference on a corpus of
// well-formed streams from several compressors and settings, the fuzz
// seeds' block contents, crafted streams (short, long, trailing bytes,
// stored deflate blocks, a distance beyond 32 KiB) and many mutations of
// them.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/deflate_streams.h"
#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;

// The reference: zlib's raw inflate into exactly one block.
std::optional<Bytes> zlib_reference(const Bytes &stored, std::size_t block_bytes, bool strict) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return std::nullopt;
  Bytes out(block_bytes);
  s.next_in = const_cast<Bytef *>(stored.data());
  s.avail_in = static_cast<uInt>(stored.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  const bool whole = s.total_out == block_bytes;
  const bool ended = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole || (strict && !ended)) return std::nullopt;
  return out;
}

using fx::BitWriter;
using fx::libdeflate_deflate;
using fx::zlib_deflate;

// A fixed-code block: one literal, then enough 258-byte matches to pass
// 32 KiB of output, then a match with distance code `dist_code` (30 and 31
// are not defined; zlib refuses them), then end of block.
Bytes far_distance_stream(unsigned dist_code) {
  BitWriter w;
  w.put(1, 1);
  w.put(1, 2);
  w.fixed_literal('a');
  for (int i = 0; i < 200; ++i) {
    w.fixed_literal(285);
    w.code(0, 5);
  }
  w.fixed_literal(257);
  w.code(dist_code, 5);
  w.put(0, 13);
  w.fixed_literal(256);
  return w.bytes;
}

// A stored (uncompressed) deflate block holding `payload` bytes of `data`.
Bytes stored_deflate_block(const Bytes &data, std::size_t payload, bool final_block) {
  Bytes out = {static_cast<std::uint8_t>(final_block ? 1 : 0)};
  const auto len = static_cast<std::uint16_t>(payload);
  out.push_back(static_cast<std::uint8_t>(len & 0xFF));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(~len & 0xFF));
  out.push_back(static_cast<std::uint8_t>((~len >> 8) & 0xFF));
  out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(payload));
  return out;
}

// The block contents the fuzz seeds store, and the test data kinds.
std::vector<Bytes> contents(std::size_t bytes, std::uint32_t i) {
  Bytes a(bytes), b(bytes), half = fx::make_data(fx::Fill::random, bytes, i);
  for (std::size_t k = 0; k < bytes; ++k) {
    a[k] = static_cast<std::uint8_t>(k * 7 + i);
    b[k] = static_cast<std::uint8_t>((k / 64) + i);
  }
  std::fill(half.begin() + static_cast<std::ptrdiff_t>(bytes / 2), half.end(), 0);
  return {a, b, half, fx::make_data(fx::Fill::zero, bytes, i),
          fx::make_data(fx::Fill::compressible, bytes, i), fx::make_data(fx::Fill::random, bytes, i)};
}

struct Corpus {
  std::vector<Bytes> streams;
  void add(Bytes s) {
    if (!s.empty()) streams.push_back(std::move(s));
  }
};

// Well-formed streams of `bytes`-byte blocks, and short, long and padded ones.
Corpus base_streams(std::size_t bytes) {
  Corpus c;
  std::uint32_t seed = 1;
  for (const Bytes &data : contents(bytes, 3)) {
    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    const Bytes shorter(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(bytes / 2));
    for (const Bytes *input : std::initializer_list<const Bytes *>{&data, &twice, &shorter}) {
      for (int level : {1, 6, 9})
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
          c.add(zlib_deflate(*input, level, strategy));
      for (int level : {1, 6, 12}) c.add(libdeflate_deflate(*input, level));
    }
    Bytes padded = zlib_deflate(data, 9, Z_DEFAULT_STRATEGY);
    const Bytes junk = fx::make_data(fx::Fill::random, 16, seed++);
    for (std::size_t n : {1u, 3u, 16u}) {
      Bytes p = padded;
      p.insert(p.end(), junk.begin(), junk.begin() + static_cast<std::ptrdiff_t>(n));
      c.add(p);
      p = padded;
      p.insert(p.end(), n, 0);
      c.add(p);
    }
    // Stored deflate blocks: a final one short of the block, and a
    // non-final one followed by a fixed block with the rest.
    if (bytes > 16) {
      c.add(stored_deflate_block(data, bytes - 16, true));
      Bytes two = stored_deflate_block(data, bytes / 2, false);
      const Bytes rest(data.begin() + static_cast<std::ptrdiff_t>(bytes / 2), data.end());
      const Bytes tail = zlib_deflate(rest, 9, Z_FIXED);
      two.insert(two.end(), tail.begin(), tail.end());
      c.add(two);
    }
  }
  c.add(far_distance_stream(29));
  c.add(far_distance_stream(30));
  c.add(far_distance_stream(31));
  return c;
}

// Deterministic mutations: every bit of the first three bytes (the block
// header), random bit flips and byte changes, truncations, extensions.
std::vector<Bytes> mutations(const Bytes &s, std::uint32_t seed) {
  std::vector<Bytes> out;
  for (std::size_t bit = 0; bit < std::min<std::size_t>(24, s.size() * 8); ++bit) {
    Bytes m = s;
    m[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    out.push_back(std::move(m));
  }
  std::uint64_t x = 0x2545F4914F6CDD1Dull ^ seed;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int k = 0; k < 24; ++k) {
    Bytes m = s;
    m[next() % m.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
    if (k % 3 == 0) m[next() % m.size()] = static_cast<std::uint8_t>(next());
    out.push_back(std::move(m));
  }
  for (std::size_t cut : {s.size() / 4, s.size() / 2, s.size() - 1})
    if (cut > 0) out.emplace_back(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut));
  Bytes longer = s;
  longer.push_back(static_cast<std::uint8_t>(next()));
  out.push_back(std::move(longer));
  return out;
}

class InflateDifferential : public ::testing::TestWithParam<std::uint32_t> {};

// Both rules, both public paths, on every stream of the corpus that a block
// of this size can store compressed (shorter than the block).
TEST_P(InflateDifferential, SameResultAsZlibForEveryStream) {
  const std::uint32_t block_size = GetParam();
  const std::size_t bytes = std::size_t{block_size} * 512;
  fx::LibraryEnv env;
  const diskimage_header header =
      fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, block_size, 1, 1, block_size);

  // Large blocks cost more to decode: fewer of their streams are mutated.
  const std::size_t stride = bytes <= 4096 ? 3 : 16;
  std::vector<Bytes> all;
  const Corpus base = base_streams(bytes);
  for (std::size_t i = 0; i < base.streams.size(); ++i) {
    all.push_back(base.streams[i]);
    if (i % stride == 0)
      for (Bytes &m : mutations(base.streams[i], static_cast<std::uint32_t>(i))) all.push_back(m);
  }

  std::size_t compared = 0, decoded = 0;
  Bytes block(bytes);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Bytes &stored = all[i];
    if (stored.empty() || stored.size() >= bytes) continue;
    ++compared;
    SCOPED_TRACE("stream " + std::to_string(i) + " of " + std::to_string(stored.size()) + " bytes");

    // Strict: diskimage_decode_block.
    const std::optional<Bytes> strict = zlib_reference(stored, bytes, true);
    const diskimage_error rc = diskimage_decode_block(DISKIMAGE_COMPRESSION_ZLIB, block_size,
                                                      stored.data(),
                                                      static_cast<std::uint32_t>(stored.size()),
                                                      block.data());
    ASSERT_EQ(rc, strict ? DISKIMAGE_ERR_NONE : DISKIMAGE_ERR_INFLATE_FAILED);
    if (strict) {
      ASSERT_EQ(block, *strict);
    }

    // A sector read of an image storing the stream as block 0 is as strict.
    const std::optional<Bytes> lenient = strict;
    env.fs.put("d.img", fx::ImageBuilder(header).add_stored(0, stored).build());
    diskimage_handle *h = diskimage_open("d.img", 0, nullptr);
    ASSERT_NE(h, nullptr);
    const Bytes got = fx::read_sectors(h, 0, block_size);
    if (lenient) {
      ASSERT_EQ(got, *lenient);
      ++decoded;
    } else {
      ASSERT_TRUE(got.empty());
      ASSERT_EQ(diskimage_last_error(), DISKIMAGE_ERR_INFLATE_FAILED);
    }
    diskimage_close(h);
  }
  EXPECT_GT(compared, 500u);
  EXPECT_GT(decoded, 100u);
}

// 1 and 8 sectors are the common sizes; 65 sectors pass 32 KiB, where
// distances beyond 32768 could first be in range; 128 is a large block
// that zlib deflates in several deflate blocks.
INSTANTIATE_TEST_SUITE_P(BlockSizes, InflateDifferential, ::testing::Values(1u, 8u, 65u, 128u));

// A stored form exactly one block long is the raw block, never inflated,
// even when it happens to be a valid deflate stream.
TEST(InflateDifferential, StoredFormOfExactlyBlockBytesIsRaw) {
  const std::size_t bytes = 512;
  const Bytes data = fx::make_data(fx::Fill::random, bytes - 5, 4);
  const Bytes stored = stored_deflate_block(data, bytes - 5, true);
  ASSERT_EQ(stored.size(), bytes);
  Bytes block(bytes);
  ASSERT_EQ(diskimage_decode_block(DISKIMAGE_COMPRESSION_ZLIB, 1, stored.data(), 512, block.data()),
            DISKIMAGE_ERR_NONE);
  EXPECT_EQ(block, stored);
  fx::LibraryEnv env;
  env.fs.put("d.img", fx::ImageBuilder(fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 1, 1, 1, 1))
                          .add_stored(0, stored)
                          .build());
  diskimage_handle *h = diskimage_open("d.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fx::read_sectors(h, 0, 1), stored);
}

}  // namespace
