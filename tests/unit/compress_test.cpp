// Whole-image compression through the public interface: the digest and the
// stored blocks, leaving out blocks the parent holds, progress reports, and
// the multi-threaded run being byte-identical to the single-threaded one,
// also on every failure path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diskimage/diskimage.h"
#include "fixtures/fault_file.h"
#include "fixtures/image_builder.h"
#include "fixtures/mem_file.h"
#include "md5/md5.h"

namespace {

using fx::Bytes;

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;

// Takes the geometry first, while fx::make_header wants compression and block size ahead of it.
// The default block is 8 sectors, 4096 bytes, and the flags are 0, so an image packed from it must
// not end up writable.
diskimage_header make_template(uint32_t c, uint32_t h, uint32_t s, uint32_t block_size = 8,
                               uint32_t compression = DISKIMAGE_COMPRESSION_ZLIB) {
  return fx::make_header(compression, block_size, c, h, s, 0);
}

// Each snprintf writes two digits and a terminator, and the next call overwrites that terminator.
// Sixteen bytes thus need 32 characters plus the last terminator, which is the 33 of the buffer.
std::string hex(const uint8_t *d) {
  char out[33];
  for (int k = 0; k < 16; ++k) std::snprintf(out + 2 * k, 3, "%02x", d[k]);
  return out;
}

// Computes the expected digest over bytes the test prepared itself. Callers must pass the data
// padded to whole blocks, because the image's digest includes the zero fill of a short last block.
std::string md5_hex(const uint8_t *data, size_t n) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, n);
  uint8_t d[16];
  md5_final(d, &ctx);
  return hex(d);
}

// A failed decode is recorded but does not stop the test. The caller then compares against
// whatever is in the header, which started out zeroed.
diskimage_header header_of(const Bytes &image) {
  diskimage_header h{};
  EXPECT_EQ(diskimage_decode_header(image.data(), &h), DISKIMAGE_ERR_NONE);
  return h;
}

// Offset 0 marks an absent block. It cannot be a real position, since stored data starts behind
// the header, the map and the cookie.
bool stored(const Bytes &image, uint32_t block) { return fx::file_entry(image, block).offset != 0; }

// Deterministic disk contents of kinds that compress differently.
Bytes make_source(const std::string &kind, size_t bytes, uint32_t seed = 1) {
  Bytes out(bytes, 0);
  std::mt19937 rng(seed);
  if (kind == "zero") return out;
  for (size_t k = 0; k < bytes; ++k) {
    if (kind == "random") {
      out[k] = static_cast<uint8_t>(rng());
    } else {  // mixed: text, zeros and random runs, 4 KiB at a time
      // The kind depends on the position alone: bytes 0 to 4095 are zeros, the next 4096 random,
      // the next 8192 text, then it starts again. With 8-sector blocks each run is exactly one
      // block, so block 5 is random and block 6 text. The text literal has 16 characters, so k %
      // 16 never reaches its terminator.
      const size_t run = (k / 4096) % 4;
      out[k] = run == 0 ? 0 : run == 1 ? static_cast<uint8_t>(rng())
                                       : static_cast<uint8_t>("disk image text "[k % 16]);
    }
  }
  return out;
}

// Runs each test on a fresh in-memory file system. The thread count and the open handles belong to
// the library, not to the fixture, so TearDown resets both; several tests leave handles open and
// rely on that. It runs before fs is destroyed, so the handles are closed while their files still
// exist.
class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override { fs.install(); }
  void TearDown() override {
    diskimage_close_all();
    diskimage_set_threads(0);
  }

  // Replaces "src" and writes the result to "out" on each call. A test that packs twice must copy
  // the first image before the second call if it still needs it.
  diskimage_error pack(const Bytes &source, const diskimage_header &t, const char *parent = nullptr,
                       uint32_t offset = 0, diskimage_progress_fn progress = nullptr) {
    fs.put("src", source);
    return diskimage_compress("src", offset, "out", &t, parent, progress);
  }

  fx::MemFs fs;
};

TEST_F(CompressTest, DigestCoversEveryBlockReadAndMissingBlocksStayAbsent) {
  // 2.5 blocks of source for a 10-block disk: three stored blocks, the third
  // zero-filled in its second half; the digest covers exactly three blocks.
  const uint32_t B = 8 * kSector;
  // 4096 * 5 / 2 is 10240 bytes: blocks 0 and 1 in full and half of block 2. Padding to three
  // blocks gives the 12288 bytes that the digest has to cover.
  Bytes source = make_source("random", B * 5 / 2);
  ASSERT_EQ(pack(source, make_template(10, 1, 8)), DISKIMAGE_ERR_NONE);
  const Bytes &image = fs.get("out");
  Bytes padded = source;
  padded.resize(3 * B, 0);
  EXPECT_EQ(hex(header_of(image).md5), md5_hex(padded.data(), padded.size()));
  for (uint32_t b = 0; b < 10; ++b) EXPECT_EQ(stored(image, b), b < 3) << b;
  EXPECT_EQ(header_of(image).flags, 0u) << "the writable flag is cleared as the template asks";

  diskimage_handle *h = diskimage_open("out", 0, nullptr);
  ASSERT_NE(h, nullptr);
  Bytes back(3 * B);
  EXPECT_EQ(diskimage_read(h, 0, 24, back.data()), 24u);
  EXPECT_EQ(back, padded);
  // Blocks the source did not reach are absent, and read as zeros.
  EXPECT_EQ(diskimage_read(h, 24, 24, back.data()), 24u);
  EXPECT_EQ(back, Bytes(3 * B, 0));
}

TEST_F(CompressTest, OffsetAtOrPastTheEndStoresNothing) {
  // The offsets are exactly the source's size, somewhat past it, and 512 short of 2^32, where
  // adding a block's length in 32 bits would wrap round to a small offset inside the source.
  for (uint32_t offset : {4096u, 10000u, 0xFFFFFE00u}) {
    ASSERT_EQ(pack(make_source("random", 4096), make_template(4, 1, 8), nullptr, offset),
              DISKIMAGE_ERR_NONE);
    const Bytes &image = fs.get("out");
    // Header, four map entries and the cookie: 76 + 32 + 8 = 116 bytes. No block was read, so the
    // digest is the one MD5 gives for no input.
    EXPECT_EQ(image.size(), 76u + 4 * 8 + 8);
    EXPECT_EQ(hex(header_of(image).md5), "d41d8cd98f00b204e9800998ecf8427e");
  }
}

TEST_F(CompressTest, WritableFlagEndsUpAsTheTemplateAsks) {
  diskimage_header t = make_template(2, 1, 8);
  t.flags = DISKIMAGE_FLAG_WRITABLE | 0x100;  // unknown bits are kept
  ASSERT_EQ(pack(make_source("mixed", 8192), t), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(header_of(fs.get("out")).flags, DISKIMAGE_FLAG_WRITABLE | 0x100);
  // Clears just the writable bit and packs over the writable image of the first run, so neither
  // that image nor the unknown bit may influence the result.
  t.flags = 0x100;
  ASSERT_EQ(pack(make_source("mixed", 8192), t), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(header_of(fs.get("out")).flags, 0x100u);
}

TEST_F(CompressTest, RefusalsGiveTheirCodes) {
  const diskimage_header good = make_template(2, 1, 8);
  // This case has to come first: the check that no "out" exists means something only before a
  // later call has had a chance to create it.
  diskimage_header zero_cyl = good;
  zero_cyl.cylinders = 0;
  fs.put("src", make_source("zero", 8192));
  // 200 bytes are more than a header needs, so this parent is refused for its contents and not for
  // being too short.
  fs.put("junk", Bytes(200, 7));

  EXPECT_EQ(diskimage_compress("src", 0, "out", &zero_cyl, nullptr, nullptr),
            DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_FALSE(fs.exists("out")) << "a refused template creates no file";
  EXPECT_EQ(diskimage_compress("missing", 0, "out", &good, nullptr, nullptr),
            DISKIMAGE_ERR_CANNOT_OPEN);
  EXPECT_EQ(diskimage_compress("src", 0, "out", &good, "missing", nullptr),
            DISKIMAGE_ERR_CANNOT_OPEN);
  EXPECT_EQ(diskimage_compress("src", 0, "out", &good, "junk", nullptr),
            DISKIMAGE_ERR_CANNOT_OPEN) << "a parent that is not an image is the parent's fault";
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_OPEN);
  EXPECT_EQ(diskimage_compress(nullptr, 0, "out", &good, nullptr, nullptr),
            DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_compress("src", 0, "out", nullptr, nullptr, nullptr),
            DISKIMAGE_ERR_BAD_ARGUMENT);
  // Counts over all the refusals above: a source or output opened before the parent turned out to
  // be unusable must have been closed again.
  EXPECT_EQ(fs.open_count(), 0u);

  // Comes last because the cases above need the file interface. The next test's SetUp installs it
  // again.
  diskimage_set_file_interface(nullptr);
  EXPECT_EQ(diskimage_compress("src", 0, "out", &good, nullptr, nullptr),
            DISKIMAGE_ERR_NO_FILE_INTERFACE);
}

// A parent packed from the same source, and a child template naming it.
class DifferenceTest : public CompressTest {
 protected:
  // The child has to name the parent's digest, which is known only once the parent is packed, so
  // the header is fetched from the finished image. The link is made before the close because the
  // header pointer belongs to the open handle.
  diskimage_header child_template(const diskimage_header &base) {
    diskimage_handle *p = diskimage_open("parent", 0, nullptr);
    EXPECT_NE(p, nullptr);
    diskimage_header t = base;
    fx::link_parent(t, *diskimage_get_header(p));
    diskimage_close(p);
    return t;
  }
  // pack() writes to "out", which the child's run replaces, so the parent is kept under its own
  // name.
  void make_parent(const Bytes &source, const diskimage_header &t) {
    ASSERT_EQ(pack(source, t), DISKIMAGE_ERR_NONE);
    fs.put("parent", fs.get("out"));
  }
};

// The digest covers the blocks read from the source, including those left out because the parent
// holds them. A child that stores nothing therefore still carries the digest of the full disk,
// equal to its parent's.
TEST_F(DifferenceTest, SameSourceStoresNoBlockAndKeepsTheDigest) {
  const diskimage_header base = make_template(8, 1, 8);
  const Bytes source = make_source("mixed", 8 * 4096);
  make_parent(source, base);
  ASSERT_EQ(pack(source, child_template(base), "parent"), DISKIMAGE_ERR_NONE);
  const Bytes &child = fs.get("out");
  EXPECT_EQ(child.size(), 76u + 8 * 8 + 8) << "header, map and cookie only";
  EXPECT_EQ(hex(header_of(child).md5), hex(header_of(fs.get("parent")).md5));
}

TEST_F(DifferenceTest, ChangedBlocksAreStoredAndReadBackThroughTheParent) {
  const diskimage_header base = make_template(8, 1, 8);
  Bytes source = make_source("mixed", 8 * 4096);
  make_parent(source, base);
  source[3 * 4096 + 17] ^= 0xFF;  // block 3
  // Flips a single bit, the smallest difference a block can have, in the block's first byte; the
  // change in block 3 lies inside its block. Both must be found.
  source[6 * 4096] ^= 0x01;       // block 6
  ASSERT_EQ(pack(source, child_template(base), "parent"), DISKIMAGE_ERR_NONE);
  const Bytes child = fs.get("out");
  for (uint32_t b = 0; b < 8; ++b) EXPECT_EQ(stored(child, b), b == 3 || b == 6) << b;

  diskimage_handle *p = diskimage_open("parent", 0, nullptr);
  // The child holds two of the eight blocks, so the full read below gets the other six through p.
  diskimage_handle *c = diskimage_open("out", 0, p);
  ASSERT_NE(c, nullptr);
  Bytes back(source.size());
  EXPECT_EQ(diskimage_read(c, 0, 64, back.data()), 64u);
  EXPECT_EQ(back, source);
}

TEST_F(DifferenceTest, ParentThatDoesNotFitBlockForBlockIsNeverTrusted) {
  // A parent with another block size is never compared; one with fewer
  // blocks only for the blocks it has.  Nothing is read outside the parent,
  // and the chain reads back the source.
  const Bytes source = make_source("mixed", 8 * 4096);
  struct Case {
    const char *what;
    diskimage_header parent;
    // Blocks from this number on must be in the child. With 4-sector parent blocks that is 0, so
    // even the zero-filled block 0 is stored. A parent of 4 cylinders has blocks 0 to 3, which the
    // child leaves out, and 4 to 7 are stored although the source they came from is the same.
    uint32_t first_stored;
  } cases[] = {{"other block size", make_template(8, 1, 8, 4), 0},
               {"fewer blocks", make_template(4, 1, 8), 4}};
  for (const Case &k : cases) {
    make_parent(source, k.parent);
    const diskimage_header base = make_template(8, 1, 8);
    ASSERT_EQ(pack(source, child_template(base), "parent"), DISKIMAGE_ERR_NONE) << k.what;
    for (uint32_t b = 0; b < 8; ++b)
      EXPECT_EQ(stored(fs.get("out"), b), b >= k.first_stored) << k.what << b;
    diskimage_handle *p = diskimage_open("parent", 0, nullptr);
    diskimage_handle *c = diskimage_open("out", 0, p);
    ASSERT_NE(c, nullptr);
    Bytes back(source.size());
    EXPECT_EQ(diskimage_read(c, 0, 64, back.data()), 64u) << k.what;
    EXPECT_EQ(back, source) << k.what;
    // Both handles must go before the next case replaces "parent" and "out". The child goes first
    // because it reads through p.
    diskimage_close(c);
    diskimage_close(p);
  }
}

// The options call: plain options give diskimage_compress()'s bytes, every
// codec and level gives an image that reads back the source and does not
// depend on the thread count, and a bad record is refused before any file
// is made.
class OptionsTest : public CompressTest {
 protected:
  // Leaves the other fields zero: no parents, no progress callback, codec, level and threads 0.
  // The record keeps a pointer to t, so the header passed in must outlive the options; a temporary
  // would dangle.
  diskimage_compress_options plain(const diskimage_header &t) {
    diskimage_compress_options o{};
    o.source = "src";
    o.destination = "out";
    o.templ = &t;
    return o;
  }
  // Reads the whole disk through `image` opened on `parent` (may be NULL).
  Bytes read_back(const char *image, diskimage_handle *parent, uint32_t sectors) {
    // If the open fails, the result stays all zeros. The caller's comparison then reports the
    // failure without a read through a null handle.
    diskimage_handle *h = diskimage_open(image, 0, parent);
    EXPECT_NE(h, nullptr) << image;
    Bytes back(size_t{sectors} * kSector);
    if (h != nullptr) {
      EXPECT_EQ(diskimage_read(h, 0, sectors, back.data()), sectors);
    }
    diskimage_close(h);
    return back;
  }
};

TEST_F(OptionsTest, PlainOptionsWriteTheBytesOfTheWrapper) {
  const diskimage_header t = make_template(96, 1, 8);
  const Bytes source = make_source("mixed", 96 * 4096);
  for (unsigned threads : {1u, 4u}) {
    // The wrapper has no thread argument and follows the library-wide setting, while the options
    // call gets its count in the record. Both are set so that the two runs compared use the same
    // number.
    diskimage_set_threads(threads);
    ASSERT_EQ(pack(source, t), DISKIMAGE_ERR_NONE);
    // A copy, because both options runs below write to "out" again.
    const Bytes reference = fs.get("out");
    diskimage_compress_options o = plain(t);
    o.threads = threads;
    ASSERT_EQ(diskimage_compress_with_options(&o), DISKIMAGE_ERR_NONE);
    EXPECT_TRUE(fs.get("out") == reference) << threads;
    o.level = 9;
    ASSERT_EQ(diskimage_compress_with_options(&o), DISKIMAGE_ERR_NONE);
    EXPECT_TRUE(fs.get("out") == reference) << "level 9 is zlib's default, " << threads;
  }
}

TEST_F(OptionsTest, EveryCodecAndLevelReadsBackAndIgnoresTheThreadCount) {
  const diskimage_header t = make_template(80, 1, 8);
  // The last block has 3096 bytes of source and 1000 of zero fill. The digest, the read-back and
  // the inflated blocks are therefore compared with the padded form.
  const Bytes source = make_source("mixed", 80 * 4096 - 1000);  // a short last block
  Bytes padded = source;
  padded.resize(80 * 4096, 0);
  fs.put("src", source);
  struct Codec {
    uint32_t codec;
    int32_t level;
  } codecs[] = {{DISKIMAGE_DEFLATE_ZLIB, 1},       {DISKIMAGE_DEFLATE_ZLIB, 6},
                {DISKIMAGE_DEFLATE_LIBDEFLATE, 0}, {DISKIMAGE_DEFLATE_LIBDEFLATE, 1},
                {DISKIMAGE_DEFLATE_LIBDEFLATE, 6}, {DISKIMAGE_DEFLATE_LIBDEFLATE, 12}};
  for (const Codec &c : codecs) {
    const std::string what = std::to_string(c.codec) + ":" + std::to_string(c.level);
    diskimage_compress_options o = plain(t);
    o.codec = c.codec;
    o.level = c.level;
    o.threads = 1;
    ASSERT_EQ(diskimage_compress_with_options(&o), DISKIMAGE_ERR_NONE) << what;
    const Bytes single = fs.get("out");
    EXPECT_EQ(hex(header_of(single).md5), md5_hex(padded.data(), padded.size())) << what;
    EXPECT_EQ(read_back("out", nullptr, 640), padded) << what;
    for (uint32_t b = 0; b < 80; ++b) {
      const fx::Entry e = fx::file_entry(single, b);
      // A length equal to the block size marks a block stored raw, with nothing to inflate;
      // read_back() has already compared its bytes. No entry is absent here, since the source
      // reaches all 80 blocks and there is no parent.
      if (e.length == 4096) continue;  // raw
      // Inflates each stored form apart from the library's own reader. A stream that only the
      // library could read, or with bytes left over after its end, would pass read_back() but must
      // fail here.
      const auto inflated = fx::inflate_raw(
          std::span<const uint8_t>(single).subspan(e.offset, e.length), 4096);
      ASSERT_TRUE(inflated.has_value()) << what << " block " << b << ": not one whole stream";
      EXPECT_EQ(std::memcmp(inflated->data(), padded.data() + size_t{b} * 4096, 4096), 0) << what;
    }
    for (uint32_t threads : {2u, 8u}) {
      o.threads = threads;
      ASSERT_EQ(diskimage_compress_with_options(&o), DISKIMAGE_ERR_NONE) << what;
      EXPECT_TRUE(fs.get("out") == single) << what << " with " << threads << " threads";
    }
  }
  EXPECT_EQ(fs.open_count(), 0u);
}

TEST_F(OptionsTest, RefusalsComeBeforeAnyFileIsMade) {
  const diskimage_header base = make_template(4, 1, 8);
  const Bytes source = make_source("mixed", 4 * 4096);
  ASSERT_EQ(pack(source, base), DISKIMAGE_ERR_NONE);
  fs.put("grand", fs.get("out"));
  diskimage_header middle_t = base;
  fx::link_parent(middle_t, header_of(fs.get("grand")));
  // The header names "grand", but no parent is passed to the run, so there is nothing to compare
  // with and "middle" stores all four blocks itself. Having the same source, both images also have
  // the same digest.
  ASSERT_EQ(pack(source, middle_t), DISKIMAGE_ERR_NONE);
  fs.put("middle", fs.get("out"));
  // The setup used "out" as its working file. Without this the check after each case that no file
  // was made would fail at once.
  fs.remove("out");
  diskimage_handle *grand = diskimage_open("grand", 0, nullptr);
  diskimage_handle *middle = diskimage_open("middle", 0, grand);
  ASSERT_NE(middle, nullptr);
  // Keeps the value of a handle that is no longer open, for the stale array. Open no further
  // handle in this test after this point: a new one could get the same address and make the closed
  // parent look open.
  diskimage_handle *closed = diskimage_open("grand", 0, nullptr);
  diskimage_close(closed);

  diskimage_header child_t = base;
  fx::link_parent(child_t, *diskimage_get_header(middle));
  diskimage_header unlinked = base;
  // Still has the parent flag set and differs from a valid link by one bit of the digest, so the
  // digest has to be compared in full.
  diskimage_header other_md5 = child_t;
  other_md5.parent_md5[3] ^= 1;
  // Parents are listed nearest first. In the swapped order the digest alone cannot reveal the
  // mistake, since both images hold the same disk, but "grand" names no parent and yet has
  // "middle" behind it.
  diskimage_handle *chain[] = {middle, grand};
  diskimage_handle *swapped[] = {grand, middle};
  diskimage_handle *stale[] = {middle, closed};

  struct Case {
    const char *what;
    uint32_t codec;
    int32_t level;
    const diskimage_header *templ;
    diskimage_handle *const *parents;
    uint32_t count;
    diskimage_error rc;
  } cases[] = {
      {"unknown codec", 2, 0, &base, nullptr, 0, DISKIMAGE_ERR_BAD_ARGUMENT},
      {"zlib level 10", DISKIMAGE_DEFLATE_ZLIB, 10, &base, nullptr, 0, DISKIMAGE_ERR_BAD_ARGUMENT},
      {"negative level", DISKIMAGE_DEFLATE_ZLIB, -1, &base, nullptr, 0, DISKIMAGE_ERR_BAD_ARGUMENT},
      {"libdeflate level 13", DISKIMAGE_DEFLATE_LIBDEFLATE, 13, &base, nullptr, 0,
       DISKIMAGE_ERR_BAD_ARGUMENT},
      {"no parent array", 0, 0, &child_t, nullptr, 2, DISKIMAGE_ERR_BAD_ARGUMENT},
      {"a closed parent", 0, 0, &child_t, stale, 2, DISKIMAGE_ERR_BAD_ARGUMENT},
      {"template without the flag", 0, 0, &unlinked, chain, 2, DISKIMAGE_ERR_WRONG_PARENT},
      {"template naming another", 0, 0, &other_md5, chain, 2, DISKIMAGE_ERR_WRONG_PARENT},
      {"chain out of order", 0, 0, &child_t, swapped, 2, DISKIMAGE_ERR_WRONG_PARENT},
      {"no template", 0, 0, nullptr, nullptr, 0, DISKIMAGE_ERR_BAD_ARGUMENT},
  };
  // Each case starts from fresh options, so nothing carries over from the one before. A refusal
  // must give its code both as the result and as the last error, and leave no output behind.
  for (const Case &k : cases) {
    diskimage_compress_options o = plain(base);
    o.codec = k.codec;
    o.level = k.level;
    o.templ = k.templ;
    o.parents = k.parents;
    o.parent_count = k.count;
    EXPECT_EQ(diskimage_compress_with_options(&o), k.rc) << k.what;
    EXPECT_EQ(diskimage_last_error(), k.rc) << k.what;
    EXPECT_FALSE(fs.exists("out")) << k.what;
  }
  EXPECT_EQ(diskimage_compress_with_options(nullptr), DISKIMAGE_ERR_BAD_ARGUMENT);

  // The counterpart to the refusals: the same chain with a matching template and the parents in
  // order is accepted, so the cases above failed for the field they changed. The result is 76 + 32
  // + 8 = 116 bytes, with no block stored.
  diskimage_compress_options o = plain(child_t);
  o.parents = chain;
  o.parent_count = 2;
  ASSERT_EQ(diskimage_compress_with_options(&o), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(fs.get("out").size(), 76u + 4 * 8 + 8) << "the chain holds every block";
  EXPECT_NE(diskimage_get_header(grand), nullptr) << "the caller's handles stay open";
  EXPECT_NE(diskimage_get_header(middle), nullptr);
}

// A chain of three with three block sizes.  The grandparent (4-sector
// blocks) covers only the first 192 sectors; the parent (16-sector blocks)
// holds what changed and the tail; the child (8-sector blocks) must store
// exactly the blocks where its source differs from what the chain reads
// or that no image holds.
TEST_F(OptionsTest, ChainOfMixedBlockSizesLeavesOutExactlyWhatItReadsTheSame) {
  constexpr uint32_t kSectors = 256;
  const Bytes a = make_source("mixed", kSectors * kSector, 3);
  Bytes b = a;
  b[20 * kSector + 5] ^= 0x11;  // in the parent's block 1
  // Sectors 192 to 207 are block 12 of the parent, just past the grandparent's end. Zeros are also
  // what an absent block reads as, yet the block has to be stored because no image in the chain
  // holds it.
  for (size_t k = 192 * kSector; k < 208 * kSector; ++k) b[k] = 0;  // a zero run in the tail

  diskimage_set_threads(1);
  // The source has 256 sectors but this disk ends at 192, so the image has 48 blocks of 4 sectors
  // and takes nothing from the tail.
  ASSERT_EQ(pack(a, make_template(1, 1, 192, 4)), DISKIMAGE_ERR_NONE);
  fs.put("grand", fs.get("out"));
  diskimage_handle *grand = diskimage_open("grand", 0, nullptr);
  ASSERT_NE(grand, nullptr);

  diskimage_header parent_t = make_template(1, 1, kSectors, 16);
  fx::link_parent(parent_t, *diskimage_get_header(grand));
  fs.put("src", b);
  diskimage_handle *grand_only[] = {grand};
  diskimage_compress_options po = plain(parent_t);
  po.destination = "parent";
  po.parents = grand_only;
  po.parent_count = 1;
  ASSERT_EQ(diskimage_compress_with_options(&po), DISKIMAGE_ERR_NONE);
  std::vector<uint32_t> parent_blocks;
  for (uint32_t k = 0; k < 16; ++k)
    if (stored(fs.get("parent"), k)) parent_blocks.push_back(k);
  EXPECT_EQ(parent_blocks, (std::vector<uint32_t>{1, 12, 13, 14, 15}))
      << "the changed block, and the tail the grandparent does not hold";
  diskimage_handle *parent = diskimage_open("parent", 0, grand);
  ASSERT_NE(parent, nullptr);

  Bytes c = b;
  // Sector 40 / 8 is block 5. The parent does not store its own block 2, sectors 32 to 47, so the
  // comparison must go on to the grandparent to see this change.
  c[40 * kSector] ^= 0x01;  // the child's block 5
  c[250 * kSector + 9] ^= 0x80;  // block 31, held by the parent alone
  // Block 1 takes the bytes of sectors 16..23: equal to the parent's block 1
  // cut to the child's size, which must not make it look held.
  std::memcpy(c.data() + 8 * kSector, b.data() + 16 * kSector, 8 * kSector);
  fs.put("src", c);
  diskimage_header child_t = make_template(1, 1, kSectors, 8);
  fx::link_parent(child_t, *diskimage_get_header(parent));
  diskimage_handle *chain[] = {parent, grand};
  for (unsigned threads : {1u, 3u}) {
    diskimage_compress_options o = plain(child_t);
    o.parents = chain;
    o.parent_count = 2;
    o.threads = threads;
    ASSERT_EQ(diskimage_compress_with_options(&o), DISKIMAGE_ERR_NONE);
    std::vector<uint32_t> child_blocks;
    for (uint32_t k = 0; k < 32; ++k)
      if (stored(fs.get("out"), k)) child_blocks.push_back(k);
    // The other blocks are found at their sector position, in whichever image holds them. Block 2,
    // sectors 16 to 23, is the first half of the parent's block 1; blocks 24 and 25 are the zero
    // run in its block 12; block 0 comes from the grandparent's blocks 0 and 1.
    EXPECT_EQ(child_blocks, (std::vector<uint32_t>{1, 5, 31})) << threads;
    EXPECT_EQ(hex(header_of(fs.get("out")).md5), md5_hex(c.data(), c.size()));
    EXPECT_EQ(read_back("out", parent, kSectors), c) << threads;
  }
}

// Progress goes to a host callback; keep what it was given.
std::vector<std::string> g_progress;
// This callback type has no user pointer, so the lines go to a global, which each test must clear
// first. The format is compared as a whole because hosts receive it as it is, with the carriage
// return at its end.
void record_progress(const char *format, ...) {
  EXPECT_STREQ(format, "Compressing block %d... (ratio=%d%%)  \r");
  char line[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_progress.emplace_back(line);
}

// A source whose reads take a while, so that progress is reported.
struct SlowSource {
  // The interface takes plain function pointers, which carry no state, so the real interface is
  // kept in a static. It must be set before the first read goes through this type.
  static inline diskimage_file_interface under{};
  static uint32_t read(diskimage_file *f, uint64_t offset, uint32_t count, void *buffer) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return under.read(f, offset, count, buffer);
  }
};

// The ratio is that of the output written for the blocks before the one
// reported, with the deflating on the calling thread or on workers alike.
class ProgressTest : public CompressTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ProgressTest, LineShowsBlockAboutToBeReadAndRatioSoFar) {
  g_progress.clear();
  diskimage_set_threads(GetParam());
  SlowSource::under = fx::MemFs::interface();
  diskimage_file_interface slow = SlowSource::under;
  slow.read = SlowSource::read;
  diskimage_set_file_interface(&slow);
  constexpr uint32_t kBlocks = 20;
  ASSERT_EQ(pack(make_source("mixed", kBlocks * 4096), make_template(kBlocks, 1, 8), nullptr, 0,
                 record_progress),
            DISKIMAGE_ERR_NONE);
  ASSERT_FALSE(g_progress.empty()) << "1.2 s of reads must report at least once";
  const Bytes &image = fs.get("out");
  // end_before[b] is where the file ends when blocks 0 to b - 1 are written, assuming they lie one
  // after the other. It starts at 76 + 160 + 8 = 244, so the overhead counts towards the ratio.
  std::vector<uint64_t> end_before{76 + kBlocks * 8 + 8};
  for (uint32_t b = 0; b < kBlocks; ++b) end_before.push_back(end_before.back() + fx::file_entry(image, b).length);
  int previous = 0;
  for (const std::string &line : g_progress) {
    int block = -1, ratio = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Compressing block %d... (ratio=%d%%)", &block, &ratio), 2)
        << line;
    // previous starts at 0, so this also rules out block 0, for which the ratio below would divide
    // by zero.
    EXPECT_GT(block, previous) << "never for block 0, and in block order";
    ASSERT_LT(block, static_cast<int>(kBlocks));
    previous = block;
    EXPECT_EQ(line.substr(line.size() - 3), "  \r");
    // The division truncates before the subtraction. With 6000 bytes written before block 4,
    // 600000 / 16384 gives 36 and the ratio is 64, not the 63.4 of an exact division.
    EXPECT_EQ(ratio, static_cast<int>(100 - end_before[block] * 100 / (block * 4096ull))) << line;
  }
}

TEST_P(ProgressTest, OptionsCallbackGetsItsUserPointerAndTheSameFigures) {
  SlowSource::under = fx::MemFs::interface();
  diskimage_file_interface slow = SlowSource::under;
  slow.read = SlowSource::read;
  diskimage_set_file_interface(&slow);
  struct Seen {
    std::vector<std::pair<uint32_t, int32_t>> lines;
  } seen;
  constexpr uint32_t kBlocks = 20;
  fs.put("src", make_source("mixed", kBlocks * 4096));
  const diskimage_header t = make_template(kBlocks, 1, 8);
  diskimage_compress_options o{};
  o.source = "src";
  o.destination = "out";
  o.templ = &t;
  // The count goes into the record here and the library-wide setting is left alone, unlike in the
  // test above.
  o.threads = GetParam();
  o.codec = DISKIMAGE_DEFLATE_LIBDEFLATE;
  // The lambda captures nothing, so it converts to a plain function pointer; what it collects
  // reaches it through progress_user. The expected ratios come from the finished image and so hold
  // for this codec as well.
  o.progress = [](void *user, uint32_t block, int32_t ratio) {
    static_cast<Seen *>(user)->lines.emplace_back(block, ratio);
  };
  o.progress_user = &seen;
  ASSERT_EQ(diskimage_compress_with_options(&o), DISKIMAGE_ERR_NONE);
  ASSERT_FALSE(seen.lines.empty());
  const Bytes &image = fs.get("out");
  std::vector<uint64_t> end_before{76 + kBlocks * 8 + 8};
  for (uint32_t b = 0; b < kBlocks; ++b) end_before.push_back(end_before.back() + fx::file_entry(image, b).length);
  uint32_t previous = 0;
  for (const auto &[block, ratio] : seen.lines) {
    EXPECT_GT(block, previous);
    ASSERT_LT(block, kBlocks);
    previous = block;
    EXPECT_EQ(ratio, static_cast<int32_t>(100 - end_before[block] * 100 / (block * 4096ull)));
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ProgressTest, ::testing::Values(1u, 4u));

// The same inputs packed with several thread counts give the same bytes.
struct ParallelCase {
  // Becomes the suffix of the test's name, so it must be unique in the list and made of letters,
  // digits and underscores.
  const char *name;
  const char *kind;
  size_t bytes;
  uint32_t cylinders;
  uint32_t block_size;
  bool with_parent;
};

class ParallelPackTest : public CompressTest,
                         public ::testing::WithParamInterface<ParallelCase> {};

TEST_P(ParallelPackTest, OutputIsByteIdenticalForEveryThreadCount) {
  const ParallelCase &k = GetParam();
  // A track has 8 * block_size sectors, so each cylinder is eight blocks. Block size 1 with 64
  // cylinders gives 512 one-sector blocks, or 64 * 4096 bytes; size 16 with 24 cylinders gives 192
  // blocks of 8 KiB, or 24 * 65536 bytes.
  const diskimage_header base = make_template(k.cylinders, 1, 8 * k.block_size, k.block_size);
  Bytes source = make_source(k.kind, k.bytes);
  diskimage_header t = base;
  const char *parent = nullptr;
  if (k.with_parent) {
    // The parent is packed on one thread, so the comparison further down depends on multi-threaded
    // output only in the runs being checked.
    diskimage_set_threads(1);
    ASSERT_EQ(pack(source, base), DISKIMAGE_ERR_NONE);
    fs.put("parent", fs.get("out"));
    // The step is 40 blocks of 512 bytes plus 123, so each change lands in another block at a
    // shifting offset. Over 120 * 4096 bytes that makes 24 changed blocks out of 960, with long
    // stretches between them that the parent holds.
    for (size_t at = 0; at < source.size(); at += 5 * 4096 + 123) source[at] ^= 0x5A;
    fx::link_parent(t, header_of(fs.get("parent")));
    parent = "parent";
  }
  diskimage_set_threads(1);
  ASSERT_EQ(pack(source, t, parent), DISKIMAGE_ERR_NONE);
  const Bytes reference = fs.get("out");
  for (unsigned threads : {2u, 3u, 8u, 0u}) {
    diskimage_set_threads(threads);
    ASSERT_EQ(pack(source, t, parent), DISKIMAGE_ERR_NONE) << threads;
    EXPECT_TRUE(fs.get("out") == reference) << k.name << " with " << threads << " threads";
  }
  EXPECT_EQ(fs.open_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ParallelPackTest,
    ::testing::Values(ParallelCase{"zero", "zero", 64 * 4096, 64, 1, false},
                      ParallelCase{"random", "random", 64 * 4096, 64, 1, false},
                      ParallelCase{"mixed", "mixed", 200 * 4096, 200, 1, false},
                      ParallelCase{"short_tail", "mixed", 37 * 4096 + 1000, 60, 1, false},
                      ParallelCase{"large_blocks", "mixed", 24 * 65536, 24, 16, false},
                      ParallelCase{"with_parent", "mixed", 120 * 4096, 120, 1, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Every failing open or read ends the run exactly as in the single-threaded
// loop: same code, same file, whatever the thread count (the calls come in
// the same order).  Writes are grouped differently with several threads
// (map entries go out in runs), so for writes every failing call is swept
// at each thread count: it must give WRITE_FAILED, close every file, and
// leave an image whose present blocks all hold the right data.  (The write
// fails outright: a write cut short inside a map entry tears that entry,
// which no ordering of writes can prevent.)
class ParallelFailureTest : public ::testing::TestWithParam<fx::Op> {
 protected:
  void SetUp() override {
    fs.install();
    diskimage_set_threads(1);
    fs.put("src", source);
    ASSERT_EQ(diskimage_compress("src", 0, "parent", &t, nullptr, nullptr), DISKIMAGE_ERR_NONE);
    // The child differs from the parent in every other block, so that the
    // parent's loads are among the reads.
    fx::link_parent(t, header_of(fs.get("parent")));
    // Changes the first byte of blocks 0, 2, 4 and so on, 20 of the 40.
    for (size_t at = 0; at < changed.size(); at += 2 * 4096) changed[at] ^= 1;
    fs.put("src", changed);
    // The fault layer goes in last, so the calls that built the parent are neither counted nor
    // made to fail.
    ff.install();
  }
  void TearDown() override {
    diskimage_set_threads(0);
    diskimage_close_all();
  }

  diskimage_error run(unsigned threads) {
    diskimage_set_threads(threads);
    // A run that fails before creating its output must not leave the image of the run before to be
    // taken for its own.
    fs.remove("out");
    const diskimage_error rc = diskimage_compress("src", 0, "out", &t, "parent", nullptr);
    EXPECT_TRUE(ff.open_files().empty()) << threads << " threads";
    return rc;
  }

  // Every block the interrupted image holds reads back as the source has it.
  void expect_present_blocks_intact(const std::string &what) {
    fs.install();  // no faults while checking
    // No handle is an accepted result: a write that fails early can leave a file that does not
    // open as an image, and then there is no present block to check. The image is opened without
    // its parent because only blocks in its own map are examined.
    diskimage_handle *h = diskimage_open("out", 0, nullptr);
    if (h != nullptr) {
      Bytes block(4096);
      for (uint32_t b = 0; b < 40; ++b) {
        uint64_t offset = 0;
        uint32_t length = 0;
        EXPECT_EQ(diskimage_get_block_entry(h, b, &offset, &length), DISKIMAGE_ERR_NONE);
        if (offset == 0) continue;
        EXPECT_EQ(diskimage_read(h, b * 8, 8, block.data()), 8u) << what << " block " << b;
        EXPECT_EQ(std::memcmp(block.data(), changed.data() + size_t{b} * 4096, 4096), 0)
            << what << " block " << b;
      }
      diskimage_close(h);
    }
    // The sweep goes on after this check, so the fault layer has to be back in place before the
    // next run.
    ff.install();
  }

  fx::MemFs fs;
  fx::FaultFile ff{fx::MemFs::interface()};
  const Bytes source = make_source("mixed", 40 * 4096);
  // Initialised from source, so it must stay declared after it.
  Bytes changed = source;
  diskimage_header t = make_template(40, 1, 8);
};

TEST_P(ParallelFailureTest, EveryInjectedFaultEndsTheRunAsSingleThreaded) {
  const fx::Op op = GetParam();
  struct Outcome {
    diskimage_error rc;
    Bytes file;
  };
  std::vector<Outcome> serial;
  const size_t calls = ff.sweep(op, [&](size_t) {
    const diskimage_error rc = run(1);
    // The position in serial is the number of the failing call, with the fault-free run at 0.
    // Seven calls thus give eight outcomes, and the loop below looks up 1 to 7.
    serial.push_back({rc, fs.get("out")});
  });
  // Guards against a sweep that met hardly any calls, with which the loop below would pass without
  // testing much.
  ASSERT_GT(calls, 3u);
  for (size_t n = 1; n <= calls; ++n) {
    for (unsigned threads : {2u, 3u, 8u}) {
      ff.fail_at(op, n);
      const diskimage_error rc = run(threads);
      // Disarmed before the results are examined, so a fault that did not fire cannot strike a
      // later call.
      ff.disarm();
      EXPECT_EQ(rc, serial[n].rc) << fx::op_name(op) << " " << n << ", " << threads;
      EXPECT_TRUE(fs.get("out") == serial[n].file) << fx::op_name(op) << " " << n << ", " << threads;
    }
  }
}

// Uses the parameterised fixture without a parameter, so it runs once and its body must not call
// GetParam(). Each thread count gets a sweep of its own because the number of writes may differ
// between them.
TEST_F(ParallelFailureTest, EveryFailingWriteIsReportedAndLeavesPresentBlocksIntact) {
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    const size_t calls = ff.sweep(fx::Op::write, [&](size_t n) {
      const diskimage_error rc = run(threads);
      const std::string what = std::to_string(threads) + " threads, write " + std::to_string(n);
      if (n == 0) {
        EXPECT_EQ(rc, DISKIMAGE_ERR_NONE) << what;
        return;
      }
      EXPECT_EQ(rc, DISKIMAGE_ERR_WRITE_FAILED) << what;
      expect_present_blocks_intact(what);
    }, fx::Short::zero);
    EXPECT_GT(calls, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, ParallelFailureTest,
                         ::testing::Values(fx::Op::open, fx::Op::read),
                         [](const auto &info) { return std::string(fx::op_name(info.param)); });

}  // namespace
