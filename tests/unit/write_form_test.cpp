// The forms a handle's writes store blocks in: deflated at the level before
// each write returns, or fast (raw) and recompressed later, by
// diskimage_maintain() once the handle is quiet and at close.  Every form
// reads back exact at every moment, a write that races recompression wins,
// and at rest every block is the level's stream.  These run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "diskimage/handle.h"
#include "diskimage/recompress.h"
#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Fill;

constexpr std::uint32_t kBlockSize = 8;
constexpr std::uint32_t kBlocks = 24;
constexpr std::uint32_t kSectors = kBlocks * kBlockSize;
constexpr std::size_t kBlockBytes = kBlockSize * 512;

void create_image(const char *name) {
  const diskimage_header t = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBlockSize, kSectors, 1, 1);
  ASSERT_EQ(diskimage_create(name, &t), DISKIMAGE_ERR_NONE);
}

// The stored form (DISKIMAGE_FORM_*) and stored bytes of each block.
struct Stored {
  std::vector<std::uint32_t> forms;
  std::vector<Bytes> bytes;
};

Stored stored_blocks(fx::MemFs &fs, const char *name, diskimage_handle *h) {
  Stored s;
  const Bytes file = fs.get(name);
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    diskimage_block_run run{};
    EXPECT_EQ(diskimage_block_runs(h, std::uint64_t{b} * kBlockBytes, kBlockBytes, 0, &run, 1), 1u);
    s.forms.push_back(run.form);
    s.bytes.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(run.stored_offset),
                         file.begin() + static_cast<std::ptrdiff_t>(run.stored_offset + run.stored_length));
  }
  return s;
}

// Writes of every shape into `h`, mirrored into `model`: a run of whole
// compressible blocks, a part of a block, zeros, random blocks, and a run
// that starts and ends inside blocks.
void write_shapes(diskimage_handle *h, Bytes &model) {
  const auto put = [&](std::uint32_t first, const Bytes &data) {
    ASSERT_EQ(diskimage_write(h, first, static_cast<std::uint32_t>(data.size() / 512), data.data()),
              data.size() / 512);
    std::memcpy(model.data() + std::size_t{first} * 512, data.data(), data.size());
  };
  put(0, fx::make_data(Fill::compressible, 4 * kBlockBytes, 1));
  put(4 * kBlockSize + 2, fx::make_data(Fill::compressible, 3 * 512, 2));
  put(5 * kBlockSize, Bytes(2 * kBlockBytes, 0));
  put(7 * kBlockSize, fx::make_data(Fill::random, 3 * kBlockBytes, 3));
  put(10 * kBlockSize + 5, fx::make_data(Fill::compressible, 4 * kBlockBytes, 4));
}

struct FormCase {
  const char *name;
  std::uint32_t form;
  bool raw_while_open;  // compressible blocks are raw until recompressed
};

class WriteForms : public ::testing::TestWithParam<FormCase> {};

// Every form reads back exact while open and after close, and leaves the
// very streams a handle writing at the level leaves.
TEST_P(WriteForms, ReadBackExactAndRestAsTheLevelStoresThem) {
  const FormCase c = GetParam();
  fx::LibraryEnv env;
  Stored level;
  for (const bool reference : {true, false}) {
    const char *name = reference ? "level.img" : "x.img";
    create_image(name);
    Bytes model(std::size_t{kSectors} * 512, 0);
    diskimage_handle *h = diskimage_open(name, 1, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(diskimage_set_write_form(h, reference ? DISKIMAGE_WRITE_FORM_LEVEL : c.form), DISKIMAGE_ERR_NONE);
    write_shapes(h, model);
    EXPECT_EQ(fx::read_sectors(h, 0, kSectors), model);
    if (!reference) {
      const Stored open = stored_blocks(env.fs, name, h);
      for (const std::uint32_t b : {0u, 3u, 4u, 11u})
        EXPECT_EQ(open.forms[b], c.raw_while_open ? DISKIMAGE_FORM_RAW : DISKIMAGE_FORM_DEFLATED) << "block " << b;
    }
    diskimage_close(h);
    h = diskimage_open(name, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fx::read_sectors(h, 0, kSectors), model);
    const Stored rest = stored_blocks(env.fs, name, h);
    diskimage_close(h);
    if (reference) {
      level = rest;
      continue;
    }
    EXPECT_EQ(rest.forms, level.forms);
    for (std::uint32_t b = 0; b < kBlocks; ++b) EXPECT_EQ(rest.bytes[b], level.bytes[b]) << "block " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, WriteForms,
                         ::testing::Values(FormCase{"level", DISKIMAGE_WRITE_FORM_LEVEL, false},
                                           FormCase{"fast", DISKIMAGE_WRITE_FORM_FAST, true},
                                           // A few writes never keep the compressor busy.
                                           FormCase{"automatic", DISKIMAGE_WRITE_FORM_AUTO, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WriteForms, UnknownFormsAndDeadHandlesAreRefused) {
  fx::LibraryEnv env;
  create_image("x.img");
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(diskimage_set_write_form(h, DISKIMAGE_WRITE_FORM_AUTO + 1), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_set_write_form(nullptr, DISKIMAGE_WRITE_FORM_FAST), DISKIMAGE_ERR_BAD_ARGUMENT);
  diskimage_close(h);
  EXPECT_EQ(diskimage_set_write_form(h, DISKIMAGE_WRITE_FORM_FAST), DISKIMAGE_ERR_BAD_ARGUMENT);
}

TEST(WriteForms, OptionTextIsOneOfTheThreeNamesExactly) {
  struct Case {
    const char *text;
    bool ok;
    std::uint32_t form;
  };
  const Case cases[] = {
      {"level", true, DISKIMAGE_WRITE_FORM_LEVEL}, {"fast", true, DISKIMAGE_WRITE_FORM_FAST},
      {"auto", true, DISKIMAGE_WRITE_FORM_AUTO},   {DISKIMAGE_SERVE_WRITE_FORM, true, DISKIMAGE_WRITE_FORM_AUTO},
      {"", false, 0},      {"Fast", false, 0},      {"raw", false, 0},
      {"level ", false, 0}, {"auto,fast", false, 0}, {"fastest", false, 0},
  };
  for (const Case &c : cases) {
    std::uint32_t form = 77;
    EXPECT_EQ(diskimage_parse_write_form(c.text, &form) == DISKIMAGE_ERR_NONE, c.ok) << c.text;
    EXPECT_EQ(form, c.ok ? c.form : 77u) << c.text;
  }
  std::uint32_t form = 0;
  EXPECT_EQ(diskimage_parse_write_form(nullptr, &form), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_parse_write_form("fast", nullptr), DISKIMAGE_ERR_BAD_ARGUMENT);
}

// A new image, open for writing blocks fast; null on failure.
diskimage_handle *create_fast(const char *name) {
  create_image(name);
  diskimage_handle *h = diskimage_open(name, 1, nullptr);
  if (h != nullptr && diskimage_set_write_form(h, DISKIMAGE_WRITE_FORM_FAST) != DISKIMAGE_ERR_NONE) {
    diskimage_close(h);
    return nullptr;
  }
  return h;
}

// A maintained handle recompresses its fast blocks once writes pause, with
// nothing left for its close.
TEST(Recompression, MaintainDeflatesFastBlocksOnceTheHandleIsQuiet) {
  fx::LibraryEnv env;
  diskimage_handle *h = create_fast("x.img");
  ASSERT_NE(h, nullptr);
  Bytes model(std::size_t{kSectors} * 512, 0);
  write_shapes(h, model);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int more = 0;
    ASSERT_EQ(diskimage_maintain(h, &more), DISKIMAGE_ERR_NONE);
    const Stored now = stored_blocks(env.fs, "x.img", h);
    if (now.forms[0] == DISKIMAGE_FORM_DEFLATED && now.forms[11] == DISKIMAGE_FORM_DEFLATED) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the fast blocks were never recompressed";
    if (more == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fx::read_sectors(h, 0, kSectors), model);
  const Stored maintained = stored_blocks(env.fs, "x.img", h);
  // Only the random blocks stay raw, as the level stores them.
  for (std::uint32_t b = 0; b < kBlocks; ++b)
    EXPECT_EQ(maintained.forms[b] == DISKIMAGE_FORM_RAW, b >= 7 && b <= 9) << "block " << b;
  diskimage_close(h);
}

// A writer storing blocks fast while recompression runs on another thread
// over the same blocks: every read is one of the writes, the last write of
// each block wins, and the close leaves them deflated.
TEST(Recompression, WritesRacingRecompressionAlwaysWin) {
  fx::LibraryEnv env;
  diskimage_handle *h = create_fast("x.img");
  ASSERT_NE(h, nullptr);
  constexpr std::uint32_t kRounds = 1000;
  const auto version = [](std::uint32_t round, std::uint32_t b) {
    return fx::make_data(Fill::compressible, kBlockBytes, round * 1000 + b);
  };
  std::atomic<bool> done{false};
  std::thread recompressor([&] {
    while (!done.load()) {
      std::shared_lock list(diskimage::open_list_lock());
      bool more = false;
      EXPECT_EQ(diskimage::recompress_fast_blocks(*h, diskimage::recompress_scope::all, more),
                DISKIMAGE_ERR_NONE);
    }
  });
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    for (std::uint32_t b = round % 3; b < kBlocks; b += 2) {
      const Bytes data = version(round, b);
      EXPECT_EQ(diskimage_write(h, b * kBlockSize, kBlockSize, data.data()), kBlockSize);
    }
    if (round % 8 == 7) {
      EXPECT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);  // frees bytes to reuse
    }
  }
  done = true;
  recompressor.join();
  Bytes model;
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    std::uint32_t last = kRounds;
    for (std::uint32_t round = 0; round < kRounds; ++round) {
      if (b >= round % 3 && (b - round % 3) % 2 == 0) last = round;
    }
    const Bytes block = last == kRounds ? Bytes(kBlockBytes, 0) : version(last, b);
    model.insert(model.end(), block.begin(), block.end());
  }
  EXPECT_EQ(fx::read_sectors(h, 0, kSectors), model);
  diskimage_close(h);
  h = diskimage_open("x.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fx::read_sectors(h, 0, kSectors), model);
  const Stored rest = stored_blocks(env.fs, "x.img", h);
  for (std::uint32_t b = 0; b < kBlocks; ++b) EXPECT_EQ(rest.forms[b], DISKIMAGE_FORM_DEFLATED) << "block " << b;
  diskimage_close(h);
}

}  // namespace
