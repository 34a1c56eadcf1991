// Hostile files: headers and maps the library cannot use safely are refused
// at open; a tiny file claiming a huge map fails on reading, without a huge
// allocation; corrupt stored blocks fail to read without poisoning the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

// The largest single allocation of the process, to show that opening a file
// never allocates what its header merely claims.
namespace {
std::atomic<std::size_t> g_largest_allocation{0};
void note_allocation(std::size_t n) {
  std::size_t seen = g_largest_allocation.load();
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
}
}  // namespace

// GCC sees free() paired with the malloc() inside operator new and warns;
// the pairing is right for replaced global operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(std::size_t n) {
  note_allocation(n);
  if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using fx::Bytes;
using fx::Entry;

constexpr std::uint32_t kBlockBytes = 1024;  // block size 2
constexpr std::uint64_t kDataStart = 76 + 3 * 8 + 8;  // 108

diskimage_header base(std::uint32_t compression = DISKIMAGE_COMPRESSION_ZLIB) {
  return fx::make_header(compression, 2, 3, 1, 2);  // 3 blocks
}

// A valid image with block 1 stored raw, then the change applied.
Bytes image(const std::function<void(fx::ImageBuilder &)> &change,
            std::uint32_t compression = DISKIMAGE_COMPRESSION_ZLIB) {
  fx::ImageBuilder b(base(compression));
  b.add_raw(1, fx::make_data(fx::Fill::random, kBlockBytes, 9));
  change(b);
  return b.build();
}

struct Case {
  const char *what;
  Bytes bytes;
  diskimage_error expected;
};

void expect_open(fx::LibraryEnv &env, const Case &c) {
  SCOPED_TRACE(c.what);
  env.fs.put("x.img", c.bytes);
  for (int writable : {0, 1}) {
    diskimage_handle *h = diskimage_open("x.img", writable, nullptr);
    EXPECT_EQ(diskimage_last_error(), c.expected);
    EXPECT_EQ(h != nullptr, c.expected == DISKIMAGE_ERR_NONE);
    if (h != nullptr) {
      // Whatever was accepted can be read and written without harm.
      Bytes buf(6 * 512);
      diskimage_read(h, 0, 6, buf.data());
      diskimage_write(h, 0, 6, buf.data());
      diskimage_read(h, 0, 6, buf.data());
    }
    diskimage_close(h);
    EXPECT_TRUE(env.ff.open_files().empty());
  }
}

TEST(HostileImage, HeaderRefusals) {
  fx::LibraryEnv env;
  auto hdr = [](auto change) {
    return image([&](fx::ImageBuilder &b) { change(b.header()); });
  };
  // The map stays at 76; only the length field claims otherwise.
  auto with_length = [](std::uint32_t length) {
    Bytes b = image([](fx::ImageBuilder &) {});
    fx::put_be32(b, 8, length);
    return b;
  };
  const Case cases[] = {
      {"valid", hdr([](auto &) {}), DISKIMAGE_ERR_NONE},
      {"block size 0", hdr([](auto &h) { h.block_size = 0; }), DISKIMAGE_ERR_BAD_FILE},
      {"block size 2048", hdr([](auto &h) { h.block_size = 2048; }), DISKIMAGE_ERR_BAD_FILE},
      {"block size 2^32-1", hdr([](auto &h) { h.block_size = 0xFFFFFFFFu; }),
       DISKIMAGE_ERR_BAD_FILE},
      {"compression 2", hdr([](auto &h) { h.compression = 2; }), DISKIMAGE_ERR_BAD_FILE},
      {"compression 2^32-1", hdr([](auto &h) { h.compression = 0xFFFFFFFFu; }),
       DISKIMAGE_ERR_BAD_FILE},
      {"header length 75", with_length(75), DISKIMAGE_ERR_BAD_FILE},
      {"header length 0", with_length(0), DISKIMAGE_ERR_BAD_FILE},
      {"header length 2^32-1", with_length(0xFFFFFFFFu), DISKIMAGE_ERR_READ_FAILED},
      {"map of 2^32 bytes", hdr([](auto &h) { h.total_blocks = 0x20000000u; }),
       DISKIMAGE_ERR_BAD_FILE},
      {"map of 2^35 - 8 bytes", hdr([](auto &h) { h.total_blocks = 0xFFFFFFFFu; }),
       DISKIMAGE_ERR_BAD_FILE},
  };
  for (const Case &c : cases) expect_open(env, c);
}

TEST(HostileImage, MapEntryRefusals) {
  fx::LibraryEnv env;
  auto entry = [](std::uint32_t block, Entry e,
                  std::uint32_t compression = DISKIMAGE_COMPRESSION_ZLIB) {
    return image([&](fx::ImageBuilder &b) { b.set_entry(block, e); }, compression);
  };
  constexpr std::uint32_t kNone = DISKIMAGE_COMPRESSION_NONE;
  const Case cases[] = {
      {"offset 0, length 5", entry(0, {0, 5}), DISKIMAGE_ERR_BAD_FILE},
      {"offset 0, full length", entry(2, {0, kBlockBytes}), DISKIMAGE_ERR_BAD_FILE},
      {"offset in header", entry(0, {10, 20}), DISKIMAGE_ERR_BAD_FILE},
      {"offset at map", entry(0, {76, 20}), DISKIMAGE_ERR_BAD_FILE},
      {"offset inside cookie", entry(0, {76 + 24 + 4, 20}), DISKIMAGE_ERR_BAD_FILE},
      {"offset just before data", entry(0, {kDataStart - 1, 20}), DISKIMAGE_ERR_BAD_FILE},
      {"length 0", entry(0, {kDataStart, 0}), DISKIMAGE_ERR_BAD_FILE},
      {"length above block bytes", entry(0, {kDataStart, kBlockBytes + 1}),
       DISKIMAGE_ERR_BAD_FILE},
      {"length 2^20-1", entry(0, {kDataStart, 0xFFFFF}), DISKIMAGE_ERR_BAD_FILE},
      {"uncompressed, short length", entry(0, {kDataStart, 1000}, kNone), DISKIMAGE_ERR_BAD_FILE},
      {"uncompressed, length 1", entry(0, {kDataStart, 1}, kNone), DISKIMAGE_ERR_BAD_FILE},
      {"uncompressed, full length", entry(0, {kDataStart, kBlockBytes}, kNone), DISKIMAGE_ERR_NONE},
      {"last block bad", entry(2, {5, 5}), DISKIMAGE_ERR_BAD_FILE},
      // Accepted: shared data, data beyond the end of the file (reads fail).
      {"two entries share data", entry(0, {kDataStart, kBlockBytes}), DISKIMAGE_ERR_NONE},
      {"data beyond end of file", entry(0, {1u << 30, 100}), DISKIMAGE_ERR_NONE},
      {"offset at 2^44 - 1", entry(0, {(1ull << 44) - 1, 100}), DISKIMAGE_ERR_NONE},
  };
  for (const Case &c : cases) expect_open(env, c);
}

// 8 x total blocks just fits 32 bits, but the file holds only its header:
// the map read fails before anything like 4 GiB is allocated.
TEST(HostileImage, TinyFileClaimingHugeMapFailsToRead) {
  fx::LibraryEnv env;
  diskimage_header h = base();
  h.total_blocks = 0x1FFFFFFFu;
  Bytes file = fx::encode_header(h);
  file.resize(76 + 4096, 0);
  env.fs.put("x.img", file);
  g_largest_allocation = 0;
  EXPECT_EQ(diskimage_open("x.img", 0, nullptr), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_READ_FAILED);
  EXPECT_LT(g_largest_allocation.load(), std::size_t{64} << 20);
  EXPECT_TRUE(env.ff.open_files().empty());
}

// Block 0 is a broken deflate stream; blocks 1 (raw) and 2 (deflated) are good.
TEST(HostileImage, CorruptStoredBlockFailsWith14AndOthersStillRead) {
  const Bytes good0 = fx::make_data(fx::Fill::compressible, kBlockBytes, 1);
  const Bytes good1 = fx::make_data(fx::Fill::random, kBlockBytes, 2);
  const Bytes good2 = fx::make_data(fx::Fill::compressible, kBlockBytes, 3);
  const Bytes deflated0 = fx::deflate_raw(good0);
  struct Corrupt { const char *what; Bytes stored; };
  const Corrupt corrupt[] = {
      {"truncated to half", Bytes(deflated0.begin(), deflated0.begin() + deflated0.size() / 2)},
      {"not deflate at all", Bytes(deflated0.size(), 0xFF)},
      {"inflates to half a block", fx::deflate_raw(Bytes(kBlockBytes / 2, 7))},
  };
  for (const Corrupt &c : corrupt) {
    SCOPED_TRACE(c.what);
    fx::LibraryEnv env;
    fx::ImageBuilder b(base());
    b.add_stored(0, c.stored).add_raw(1, good1).add_deflated(2, good2);
    env.fs.put("x.img", b.build());
    diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
    ASSERT_NE(h, nullptr);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(fx::read_sectors(h, 2, 2), good1);   // block 1 into the cache
      EXPECT_EQ(fx::read_sectors(h, 0, 1), Bytes());  // block 0 fails
      EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_INFLATE_FAILED);
      EXPECT_EQ(fx::read_sectors(h, 2, 2), good1) << "cache poisoned";
      EXPECT_EQ(fx::read_sectors(h, 1, 1), Bytes());
      EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_INFLATE_FAILED);
      EXPECT_EQ(fx::read_sectors(h, 4, 2), good2);
    }
    // A write into the corrupt block cannot gather it.
    const Bytes s = fx::make_data(fx::Fill::random, 512, 5);
    const Bytes before = env.fs.get("x.img");
    EXPECT_EQ(diskimage_write(h, 0, 1, s.data()), 0u);
    EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_READ_FAILED);
    EXPECT_EQ(env.fs.get("x.img"), before);
    EXPECT_EQ(fx::read_sectors(h, 4, 2), good2);
  }
}

// Blocks 0, 1 and 3 deflated, stored one after another with block 2's
// broken stream between them: a read across all four, whose stored forms
// come in one transfer, stops exactly at block 2, with blocks 0 and 1 right.
TEST(HostileImage, CorruptBlockInsideARunStopsTheReadThere) {
  std::vector<Bytes> good;
  for (int k = 0; k < 4; ++k) good.push_back(fx::make_data(fx::Fill::compressible, kBlockBytes, 20 + k));
  fx::LibraryEnv env;
  fx::ImageBuilder b(fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 2, 4, 1, 2));  // 4 blocks
  b.add_deflated(0, good[0]).add_deflated(1, good[1]);
  b.add_stored(2, Bytes(fx::deflate_raw(good[2]).size(), 0xFF)).add_deflated(3, good[3]);
  env.fs.put("x.img", b.build());
  diskimage_handle *h = diskimage_open("x.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(diskimage_set_cache_size(h, 0), DISKIMAGE_ERR_NONE);
  Bytes out(4 * kBlockBytes);
  EXPECT_EQ(diskimage_read(h, 0, 8, out.data()), 4u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_INFLATE_FAILED);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + kBlockBytes), good[0]);
  EXPECT_EQ(Bytes(out.begin() + kBlockBytes, out.begin() + 2 * kBlockBytes), good[1]);
  EXPECT_LT(diskimage_pread(h, out.data(), out.size(), 0), out.size());
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_INFLATE_FAILED);
  EXPECT_EQ(fx::read_sectors(h, 6, 2), good[3]);
  diskimage_close(h);
}

// A stored stream that yields a full block but is followed by other bytes
// within the stored length is damaged: sector reads refuse it, as the
// format's decoder (and check) do, instead of returning its bytes.
TEST(HostileImage, StreamWithTrailingBytesFailsToRead) {
  fx::LibraryEnv env;
  const Bytes data = fx::make_data(fx::Fill::compressible, kBlockBytes, 4);
  Bytes stored = fx::deflate_raw(data);
  stored.insert(stored.end(), 16, 0xA5);
  ASSERT_LT(stored.size(), kBlockBytes);
  fx::ImageBuilder b(base());
  b.add_stored(0, stored);
  env.fs.put("x.img", b.build());
  diskimage_handle *h = diskimage_open("x.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(fx::read_sectors(h, 0, 2).empty());
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_INFLATE_FAILED);
  Bytes out(kBlockBytes);
  EXPECT_EQ(diskimage_decode_block(1, 2, stored.data(), static_cast<std::uint32_t>(stored.size()),
                                   out.data()),
            DISKIMAGE_ERR_INFLATE_FAILED);
}

// A stored block whose data lies past the end of the file reads as a failed
// read, in both the raw and the deflate path.
TEST(HostileImage, StoredDataBeyondFileEnd) {
  for (std::uint32_t length : {kBlockBytes, 100u}) {
    fx::LibraryEnv env;
    fx::ImageBuilder b(base());
    b.set_entry(0, {kDataStart + 5000, length});
    env.fs.put("x.img", b.build());
    diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fx::read_sectors(h, 0, 1), Bytes());
    EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_READ_FAILED);
  }
}

}  // namespace
