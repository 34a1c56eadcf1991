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
#include "fixtures/mem_file.h"
#include "md5/md5.h"

namespace {

using fx::Bytes;

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;

diskimage_header make_template(uint32_t c, uint32_t h, uint32_t s, uint32_t block_size = 8,
                               uint32_t compression = DISKIMAGE_COMPRESSION_ZLIB) {
  diskimage_header t{};
  t.compression = compression;
  t.block_size = block_size;
  t.cylinders = c;
  t.heads = h;
  t.sectors = s;
  return t;
}

std::string md5_hex(const uint8_t *data, size_t n) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, n);
  uint8_t d[16];
  md5_final(d, &ctx);
  char out[33];
  for (int k = 0; k < 16; ++k) std::snprintf(out + 2 * k, 3, "%02x", d[k]);
  return out;
}

std::string hex(const uint8_t *d) {
  char out[33];
  for (int k = 0; k < 16; ++k) std::snprintf(out + 2 * k, 3, "%02x", d[k]);
  return out;
}

uint32_t be32(const Bytes &f, size_t at) {
  return uint32_t{f[at]} << 24 | uint32_t{f[at + 1]} << 16 | uint32_t{f[at + 2]} << 8 | f[at + 3];
}

uint64_t map_entry(const Bytes &image, uint32_t block) {
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = v << 8 | image[76 + 8 * block + k];
  return v;
}

// Deterministic disk contents of kinds that compress differently.
Bytes make_source(const std::string &kind, size_t bytes, uint32_t seed = 1) {
  Bytes out(bytes, 0);
  std::mt19937 rng(seed);
  if (kind == "zero") return out;
  for (size_t k = 0; k < bytes; ++k) {
    if (kind == "random") {
      out[k] = static_cast<uint8_t>(rng());
    } else {  // mixed: text, zeros and random runs, 4 KiB at a time
      const size_t run = (k / 4096) % 4;
      out[k] = run == 0 ? 0 : run == 1 ? static_cast<uint8_t>(rng())
                                       : static_cast<uint8_t>("disk image text "[k % 16]);
    }
  }
  return out;
}

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override { fs.install(); }
  void TearDown() override {
    diskimage_close_all();
    diskimage_set_threads(0);
  }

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
  Bytes source = make_source("random", B * 5 / 2);
  ASSERT_EQ(pack(source, make_template(10, 1, 8)), DISKIMAGE_ERR_NONE);
  const Bytes &image = fs.get("out");
  Bytes padded = source;
  padded.resize(3 * B, 0);
  uint8_t stored_md5[16];
  std::memcpy(stored_md5, image.data() + 44, 16);
  EXPECT_EQ(hex(stored_md5), md5_hex(padded.data(), padded.size()));
  for (uint32_t b = 0; b < 10; ++b) EXPECT_EQ(map_entry(image, b) != 0, b < 3) << b;
  EXPECT_EQ(be32(image, 16), 0u) << "flags: the writable flag is cleared as the template asks";

  diskimage_handle *h = diskimage_open("out", 0, nullptr);
  ASSERT_NE(h, nullptr);
  Bytes back(3 * B);
  EXPECT_EQ(diskimage_read(h, 0, 24, back.data()), 24u);
  EXPECT_EQ(back, padded);
  EXPECT_EQ(diskimage_read(h, 24, 1, back.data()), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
}

TEST_F(CompressTest, OffsetAtOrPastTheEndStoresNothing) {
  for (uint32_t offset : {4096u, 10000u, 0xFFFFFE00u}) {
    ASSERT_EQ(pack(make_source("random", 4096), make_template(4, 1, 8), nullptr, offset),
              DISKIMAGE_ERR_NONE);
    const Bytes &image = fs.get("out");
    EXPECT_EQ(image.size(), 76u + 4 * 8 + 8);
    uint8_t stored_md5[16];
    std::memcpy(stored_md5, image.data() + 44, 16);
    EXPECT_EQ(hex(stored_md5), "d41d8cd98f00b204e9800998ecf8427e");
  }
}

TEST_F(CompressTest, WritableFlagEndsUpAsTheTemplateAsks) {
  diskimage_header t = make_template(2, 1, 8);
  t.flags = DISKIMAGE_FLAG_WRITABLE | 0x100;  // unknown bits are kept
  ASSERT_EQ(pack(make_source("mixed", 8192), t), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(be32(fs.get("out"), 16), DISKIMAGE_FLAG_WRITABLE | 0x100);
  t.flags = 0x100;
  ASSERT_EQ(pack(make_source("mixed", 8192), t), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(be32(fs.get("out"), 16), 0x100u);
}

TEST_F(CompressTest, RefusalsGiveTheirCodes) {
  const diskimage_header good = make_template(2, 1, 8);
  diskimage_header zero_cyl = good;
  zero_cyl.cylinders = 0;
  fs.put("src", make_source("zero", 8192));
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
  EXPECT_EQ(fs.open_count(), 0u);

  diskimage_set_file_interface(nullptr);
  EXPECT_EQ(diskimage_compress("src", 0, "out", &good, nullptr, nullptr),
            DISKIMAGE_ERR_NO_FILE_INTERFACE);
}

// A parent packed from the same source, and a child template naming it.
class DifferenceTest : public CompressTest {
 protected:
  diskimage_header child_template(const diskimage_header &base) {
    diskimage_handle *p = diskimage_open("parent", 0, nullptr);
    EXPECT_NE(p, nullptr);
    diskimage_header t = base;
    t.flags |= DISKIMAGE_FLAG_HAS_PARENT;
    std::memcpy(t.parent_md5, diskimage_get_header(p)->md5, 16);
    diskimage_close(p);
    return t;
  }
  void make_parent(const Bytes &source, const diskimage_header &t) {
    ASSERT_EQ(pack(source, t), DISKIMAGE_ERR_NONE);
    fs.put("parent", fs.get("out"));
  }
};

TEST_F(DifferenceTest, SameSourceStoresNoBlockAndKeepsTheDigest) {
  const diskimage_header base = make_template(8, 1, 8);
  const Bytes source = make_source("mixed", 8 * 4096);
  make_parent(source, base);
  ASSERT_EQ(pack(source, child_template(base), "parent"), DISKIMAGE_ERR_NONE);
  const Bytes &child = fs.get("out");
  EXPECT_EQ(child.size(), 76u + 8 * 8 + 8) << "header, map and cookie only";
  EXPECT_EQ(std::memcmp(child.data() + 44, fs.get("parent").data() + 44, 16), 0);
}

TEST_F(DifferenceTest, ChangedBlocksAreStoredAndReadBackThroughTheParent) {
  const diskimage_header base = make_template(8, 1, 8);
  Bytes source = make_source("mixed", 8 * 4096);
  make_parent(source, base);
  source[3 * 4096 + 17] ^= 0xFF;  // block 3
  source[6 * 4096] ^= 0x01;       // block 6
  ASSERT_EQ(pack(source, child_template(base), "parent"), DISKIMAGE_ERR_NONE);
  const Bytes child = fs.get("out");
  for (uint32_t b = 0; b < 8; ++b) EXPECT_EQ(map_entry(child, b) != 0, b == 3 || b == 6) << b;

  diskimage_handle *p = diskimage_open("parent", 0, nullptr);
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
    uint32_t first_stored;
  } cases[] = {{"other block size", make_template(8, 1, 8, 4), 0},
               {"fewer blocks", make_template(4, 1, 8), 4}};
  for (const Case &k : cases) {
    make_parent(source, k.parent);
    const diskimage_header base = make_template(8, 1, 8);
    ASSERT_EQ(pack(source, child_template(base), "parent"), DISKIMAGE_ERR_NONE) << k.what;
    for (uint32_t b = 0; b < 8; ++b)
      EXPECT_EQ(map_entry(fs.get("out"), b) != 0, b >= k.first_stored) << k.what << b;
    diskimage_handle *p = diskimage_open("parent", 0, nullptr);
    diskimage_handle *c = diskimage_open("out", 0, p);
    ASSERT_NE(c, nullptr);
    Bytes back(source.size());
    EXPECT_EQ(diskimage_read(c, 0, 64, back.data()), 64u) << k.what;
    EXPECT_EQ(back, source) << k.what;
    diskimage_close(c);
    diskimage_close(p);
  }
}

// Progress goes to a host callback; keep what it was given.
std::vector<std::string> g_progress;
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
  std::vector<uint64_t> end_before{76 + kBlocks * 8 + 8};
  for (uint32_t b = 0; b < kBlocks; ++b) end_before.push_back(end_before.back() + (map_entry(image, b) >> 44));
  int previous = 0;
  for (const std::string &line : g_progress) {
    int block = -1, ratio = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Compressing block %d... (ratio=%d%%)", &block, &ratio), 2)
        << line;
    EXPECT_GT(block, previous) << "never for block 0, and in block order";
    ASSERT_LT(block, static_cast<int>(kBlocks));
    previous = block;
    EXPECT_EQ(line.substr(line.size() - 3), "  \r");
    EXPECT_EQ(ratio, static_cast<int>(100 - end_before[block] * 100 / (block * 4096ull))) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ProgressTest, ::testing::Values(1u, 4u));

// The same inputs packed with several thread counts give the same bytes.
struct ParallelCase {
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
  const diskimage_header base = make_template(k.cylinders, 1, 8 * k.block_size, k.block_size);
  Bytes source = make_source(k.kind, k.bytes);
  diskimage_header t = base;
  const char *parent = nullptr;
  if (k.with_parent) {
    diskimage_set_threads(1);
    ASSERT_EQ(pack(source, base), DISKIMAGE_ERR_NONE);
    fs.put("parent", fs.get("out"));
    for (size_t at = 0; at < source.size(); at += 5 * 4096 + 123) source[at] ^= 0x5A;
    t.flags |= DISKIMAGE_FLAG_HAS_PARENT;
    std::memcpy(t.parent_md5, fs.get("parent").data() + 44, 16);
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
    t.flags |= DISKIMAGE_FLAG_HAS_PARENT;
    std::memcpy(t.parent_md5, fs.get("parent").data() + 44, 16);
    for (size_t at = 0; at < changed.size(); at += 2 * 4096) changed[at] ^= 1;
    fs.put("src", changed);
    ff.install();
  }
  void TearDown() override {
    diskimage_set_threads(0);
    diskimage_close_all();
  }

  diskimage_error run(unsigned threads) {
    diskimage_set_threads(threads);
    fs.remove("out");
    const diskimage_error rc = diskimage_compress("src", 0, "out", &t, "parent", nullptr);
    EXPECT_TRUE(ff.open_files().empty()) << threads << " threads";
    return rc;
  }

  // Every block the interrupted image holds reads back as the source has it.
  void expect_present_blocks_intact(const std::string &what) {
    fs.install();  // no faults while checking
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
    ff.install();
  }

  fx::MemFs fs;
  fx::FaultFile ff{fx::MemFs::interface()};
  const Bytes source = make_source("mixed", 40 * 4096);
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
    serial.push_back({rc, fs.get("out")});
  });
  ASSERT_GT(calls, 3u);
  for (size_t n = 1; n <= calls; ++n) {
    for (unsigned threads : {2u, 3u, 8u}) {
      ff.fail_at(op, n);
      const diskimage_error rc = run(threads);
      ff.disarm();
      EXPECT_EQ(rc, serial[n].rc) << fx::op_name(op) << " " << n << ", " << threads;
      EXPECT_TRUE(fs.get("out") == serial[n].file) << fx::op_name(op) << " " << n << ", " << threads;
    }
  }
}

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
