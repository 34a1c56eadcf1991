// Compaction of a rewritten image: at close, and from diskimage_maintain()
// once the writes pause, the blocks stored in the file's last part move
// into the space rewrites left dead and the file is cut after its data.
// The data reads back exact, a power loss or a kill at any moment of it
// (the cut included, torn or undone) keeps everything flushed and every
// write that returned, and failing transfers leave the image as flushed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "fixtures/crash_file.h"
#include "fixtures/fault_file.h"
#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Crash;

constexpr std::uint32_t kBlockSize = 8;
constexpr std::uint32_t kBlockBytes = kBlockSize * 512;
constexpr std::uint32_t kAnchorBytes = 1024;

// A block that deflates to about `fraction` of itself: that much random,
// the rest zeros (the disk of the write bench is made the same way).
Bytes part_random(std::uint32_t seed, double fraction) {
  Bytes b = fx::make_data(fx::Fill::random, kBlockBytes, seed);
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(fraction * kBlockBytes), b.end(), 0);
  return b;
}

struct Rewrite {
  const char *name;
  std::uint32_t compression;
  std::uint32_t blocks;
  bool packed;        // packed first, else created empty
  int passes;         // whole passes over the disk, in order ...
  int random_writes;  // ... then single blocks anywhere
  bool punch;         // then every third block made absent
};

std::ostream &operator<<(std::ostream &out, const Rewrite &r) { return out << r.name; }

// The image "x.img" of `r`, rewritten as `r` says through a writable
// handle that is left open (flushed); `model` is the disk it holds.
diskimage_handle *rewritten(fx::MemFs &fs, const Rewrite &r, Bytes &model) {
  const std::uint32_t sectors = r.blocks * kBlockSize;
  diskimage_header t = fx::make_header(r.compression, kBlockSize, sectors, 1, 1);
  model.assign(std::size_t{sectors} * 512, 0);
  std::mt19937 random(r.blocks * 7 + r.compression);
  if (r.packed) {
    for (std::uint32_t b = 0; b < r.blocks; ++b) {
      const Bytes block = part_random(random(), 0.5);
      std::copy(block.begin(), block.end(), model.begin() + std::size_t{b} * kBlockBytes);
    }
    EXPECT_EQ(fx::pack_image(fs, "x.img", t, model), DISKIMAGE_ERR_NONE);
  } else {
    EXPECT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
  }
  diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return nullptr;
  const auto put = [&](std::uint32_t b, const Bytes &block) {
    EXPECT_EQ(diskimage_write(h, b * kBlockSize, kBlockSize, block.data()), kBlockSize);
    std::copy(block.begin(), block.end(), model.begin() + std::size_t{b} * kBlockBytes);
  };
  for (int pass = 0; pass < r.passes; ++pass)
    for (std::uint32_t b = 0; b < r.blocks; ++b) {
      put(b, part_random(random(), 0.3 + 0.1 * ((b + pass) % 6)));
      if (b % 16 == 15) {
        EXPECT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
      }
    }
  for (int i = 0; i < r.random_writes; ++i) put(random() % r.blocks, part_random(random(), 0.2 + 0.6 * (i % 2)));
  if (r.punch) {
    for (std::uint32_t b = 0; b < r.blocks; b += 3) {
      EXPECT_EQ(diskimage_pwrite_zeroes(h, kBlockBytes, std::uint64_t{b} * kBlockBytes, DISKIMAGE_ZERO_PUNCH),
                kBlockBytes);
      std::fill_n(model.begin() + std::size_t{b} * kBlockBytes, kBlockBytes, 0);
    }
  }
  EXPECT_EQ(diskimage_flush(h), DISKIMAGE_ERR_NONE);
  return h;
}

// How image `name` is stored: the file's size, where its last stored form
// ends, the bytes its header, map, cookie, anchor and forms need, and of
// the rest the gaps between forms that the smallest form would fit in.
struct Footprint {
  std::uint64_t file = 0, data_end = 0, needed = 0, fillable = 0;
  std::uint64_t dead() const { return file - needed; }
};

Footprint footprint(fx::MemFs &fs, const char *name) {
  Footprint f;
  f.file = fs.get(name).size();
  diskimage_handle *h = diskimage_open(name, 0, nullptr);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return f;
  diskimage_layout layout{};
  diskimage_get_layout(diskimage_get_header(h), &layout);
  f.needed = layout.data_start + kAnchorBytes;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> forms;
  for (std::uint32_t b = 0; b < diskimage_get_header(h)->total_blocks; ++b) {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    EXPECT_EQ(diskimage_get_block_entry(h, b, &offset, &length), DISKIMAGE_ERR_NONE);
    f.needed += length;
    if (length != 0) forms.emplace_back(offset, length);
  }
  diskimage_close(h);
  std::sort(forms.begin(), forms.end());
  std::uint32_t smallest = UINT32_MAX;
  for (const auto &form : forms) smallest = std::min(smallest, form.second);
  f.data_end = layout.data_start + kAnchorBytes;
  for (const auto &[offset, length] : forms) {
    if (offset >= f.data_end + smallest) f.fillable += offset - f.data_end;
    f.data_end = std::max(f.data_end, offset + length);
  }
  return f;
}

class RewrittenImages : public ::testing::TestWithParam<Rewrite> {};

// The file grew well past its data while the writes went on; after close
// it ends where its last block does, with no more than a block or two of
// dead space before that that a block would fit in, and reads back exact,
// here and after a writer's reopen.
TEST_P(RewrittenImages, CloseCutsTheFileAfterItsPackedData) {
  const Rewrite r = GetParam();
  fx::MemFs fs;
  fs.install();
  Bytes model;
  diskimage_handle *h = rewritten(fs, r, model);
  ASSERT_NE(h, nullptr);
  const std::uint64_t grown = fs.get("x.img").size();
  diskimage_close(h);
  const Footprint f = footprint(fs, "x.img");
  EXPECT_LT(f.file, grown) << "the file was not cut";
  EXPECT_EQ(f.file, f.data_end) << "the file goes on past its last block";
  EXPECT_LE(f.fillable, 2 * kBlockBytes) << "dead space left in a file of " << f.file << " bytes";
  EXPECT_LE(f.dead(), f.file / 10);
  EXPECT_EQ(fx::read_image("x.img", r.blocks * kBlockSize), model);
  // A session that writes nothing finds nothing to do.
  ASSERT_NE(h = diskimage_open("x.img", 1, nullptr), nullptr);
  diskimage_close(h);
  EXPECT_EQ(fs.get("x.img").size(), f.file);
  EXPECT_EQ(fx::read_image("x.img", r.blocks * kBlockSize), model);
}

INSTANTIATE_TEST_SUITE_P(
    Images, RewrittenImages,
    ::testing::Values(Rewrite{"zlib_packed_two_passes", DISKIMAGE_COMPRESSION_ZLIB, 96, true, 2, 0, false},
                      Rewrite{"zlib_packed_random_writes", DISKIMAGE_COMPRESSION_ZLIB, 96, true, 0, 300, false},
                      Rewrite{"zlib_created_then_punched", DISKIMAGE_COMPRESSION_ZLIB, 96, false, 2, 40, true},
                      Rewrite{"raw_created_two_passes", DISKIMAGE_COMPRESSION_NONE, 48, false, 2, 20, false}),
    [](const auto &info) { return std::string(info.param.name); });

const Rewrite kSmall{"zlib_small", DISKIMAGE_COMPRESSION_ZLIB, 24, true, 2, 10, true};

// Without a truncate operation (installing a table removes it) nothing
// moves: the file keeps its size and its data.
TEST(Compaction, NoTruncateOperationLeavesTheFileAsFlushed) {
  fx::MemFs fs;
  fs.install();
  Bytes model;
  diskimage_handle *h = rewritten(fs, kSmall, model);
  ASSERT_NE(h, nullptr);
  const diskimage_file_interface table = fx::MemFs::interface();
  diskimage_set_file_interface(&table);
  const Bytes flushed = fs.get("x.img");
  diskimage_close(h);
  EXPECT_EQ(fs.get("x.img"), flushed);
  EXPECT_EQ(fx::read_image("x.img", kSmall.blocks * kBlockSize), model);
}

// The bytes of "x.img" rewritten as `r` says and flushed, with the space
// the rewrites left dead inside (a writer that opens it finds that space
// free); `model` is the disk it holds.
Bytes flushed_file(fx::MemFs &fs, const Rewrite &r, Bytes &model) {
  diskimage_handle *h = rewritten(fs, r, model);
  Bytes file = fs.get("x.img");
  diskimage_close(h);
  return file;
}

// A writer's session on "x.img" that stores `data` at block `block`,
// flushes, and is left open for its close.
diskimage_handle *session_writing(std::uint32_t block, const Bytes &data) {
  diskimage_handle *w = diskimage_open("x.img", 1, nullptr);
  EXPECT_NE(w, nullptr);
  if (w == nullptr) return nullptr;
  EXPECT_EQ(diskimage_write(w, block * kBlockSize, kBlockSize, data.data()), kBlockSize);
  EXPECT_EQ(diskimage_flush(w), DISKIMAGE_ERR_NONE);
  return w;
}

Bytes with_block(Bytes disk, std::uint32_t block, const Bytes &data) {
  std::copy(data.begin(), data.end(), disk.begin() + std::size_t{block} * kBlockBytes);
  return disk;
}

// The flushed file of kSmall, with the space its rewrites left dead inside,
// and the disk it holds once a writer's session stored `first` at block 2.
class CompactingClose : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.install();
    flushed = flushed_file(fs, kSmall, model);
    model = with_block(model, 2, first);
  }

  // A writer's session from `file` that stores `first` at block 2 and
  // closes, recorded by a crash file; returns the first event of the close.
  std::size_t record_close(fx::CrashFile &crash, const Bytes &file) {
    fs.put("x.img", file);
    crash.install();
    diskimage_handle *h = session_writing(2, first);
    const std::size_t from = crash.events();
    diskimage_close(h);
    fs.install();
    return from;
  }

  fx::MemFs fs;
  Bytes model, flushed;
  const Bytes first = part_random(98, 0.4);
  const std::uint32_t sectors = kSmall.blocks * kBlockSize;
};

// Power losses at every event of a close that compacts: whatever the
// writes, the truncate and the syncs since the last sync left (a cut
// landed, undone, or landed before writes that did not), the image opens
// and reads as flushed, and a writer's session from there compacts again.
TEST_F(CompactingClose, EveryPowerLossKeepsTheFlushedData) {
  fx::CrashFile crash(fs, "x.img");
  const std::size_t from = record_close(crash, flushed);
  ASSERT_NE(crash.describe().find(" truncate "), std::string::npos) << "close did not cut the file";
  std::mt19937 random(11);
  const Bytes extra = part_random(99, 0.7);
  const Bytes after_extra = with_block(model, 5, extra);
  for (std::size_t at = from; at <= crash.events(); ++at)
    for (Crash how : {Crash::whole_writes, Crash::pages, Crash::pages}) {
      SCOPED_TRACE("after event " + std::to_string(at) + " of\n" + crash.describe());
      fs.put("x.img", crash.state(at, how, random));
      ASSERT_EQ(fx::read_image("x.img", sectors), model);
      diskimage_close(session_writing(5, extra));
      ASSERT_EQ(fx::read_image("x.img", sectors), after_extra);
      const Footprint f = footprint(fs, "x.img");
      ASSERT_EQ(f.file, f.data_end);
    }
}

// A kill at any event of a compacting close, and then a kill at any event
// of the next writer's compacting close: every write that returned is
// there.
TEST_F(CompactingClose, KillsInTwoOfThemInARowKeepEveryReturnedWrite) {
  std::vector<Bytes> killed;
  {
    fx::CrashFile crash(fs, "x.img");
    std::mt19937 unused(0);
    for (std::size_t at = record_close(crash, flushed); at <= crash.events(); ++at)
      killed.push_back(crash.state(at, Crash::kill, unused));
  }
  std::mt19937 random(5);
  for (std::size_t k = 0; k < killed.size(); ++k) {
    fs.put("x.img", killed[k]);
    fx::CrashFile crash(fs, "x.img");
    crash.install();
    const std::uint32_t block = random() % kSmall.blocks;
    const Bytes data = part_random(random(), 0.9);
    diskimage_handle *w = session_writing(block, data);
    ASSERT_NE(w, nullptr);
    const std::size_t returned = crash.events();
    diskimage_close(w);
    fs.install();
    const Bytes expected = with_block(model, block, data);
    std::mt19937 unused(0);
    for (std::size_t at = returned; at <= crash.events(); ++at) {
      fs.put("x.img", crash.state(at, Crash::kill, unused));
      ASSERT_EQ(fx::read_image("x.img", sectors), expected)
          << "first close killed at its state " << k << ", the second after event " << at;
    }
  }
}

// Every write, read, sync or truncate of a compacting close failing in
// turn: the image reads as flushed, and the next writer's close finishes
// the job.
TEST_F(CompactingClose, AFailingTransferLeavesTheImageAsFlushed) {
  fx::FaultFile ff(fx::MemFs::interface(), fx::MemFs::truncate_op());
  ff.install();
  // A writer's session from the flushed file whose close has call `n` of
  // `op` failing (0: none); returns the calls of `op` the close made.
  const auto session = [&](fx::Op op, std::size_t n) {
    fs.put("x.img", flushed);
    diskimage_handle *w = session_writing(2, first);
    if (w == nullptr) return std::size_t{0};
    ff.clear_log();
    if (n > 0) ff.fail_at(op, n);
    diskimage_close(w);
    ff.disarm();
    return ff.count(op);
  };
  session(fx::Op::write, 0);
  const std::uint64_t packed = fs.get("x.img").size();
  for (fx::Op op : {fx::Op::write, fx::Op::read, fx::Op::sync, fx::Op::truncate}) {
    const std::size_t calls = session(op, 0);
    EXPECT_GT(calls, 0u) << fx::op_name(op);
    for (std::size_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(fx::op_name(op)) + " " + std::to_string(n) + " of " + std::to_string(calls));
      session(op, n);
      ASSERT_TRUE(ff.open_files().empty());
      ASSERT_EQ(fx::read_image("x.img", sectors), model);
      diskimage_close(session_writing(2, first));
      ASSERT_EQ(fx::read_image("x.img", sectors), model);
      ASSERT_LE(fs.get("x.img").size(), packed + kBlockBytes);
    }
  }
}

// Maintenance: once the writes pause, slices of diskimage_maintain() pack
// the image and cut its file while the handle stays open; a write between
// two slices ends that pass, and the next pause finishes the job.
TEST(Compaction, MaintenanceCompactsOnceTheWritesPause) {
  fx::MemFs fs;
  fs.install();
  const Rewrite r{"zlib_maintained", DISKIMAGE_COMPRESSION_ZLIB, 96, true, 2, 0, false};
  Bytes model;
  diskimage_handle *h = rewritten(fs, r, model);
  ASSERT_NE(h, nullptr);
  const std::uint32_t sectors = r.blocks * kBlockSize;
  const std::uint64_t grown = fs.get("x.img").size();
  // Slices until one says more is to come (a pass has started), or until
  // the file is cut.
  const auto maintain_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int more = 0;
      EXPECT_EQ(diskimage_maintain(h, &more), DISKIMAGE_ERR_NONE);
      if (done(more)) return true;
      if (more == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(maintain_until([](int more) { return more != 0; }));
  const Bytes block = part_random(1234, 0.6);
  ASSERT_EQ(diskimage_write(h, 7 * kBlockSize, kBlockSize, block.data()), kBlockSize);
  std::copy(block.begin(), block.end(), model.begin() + 7 * kBlockBytes);
  int more = 1;
  EXPECT_EQ(diskimage_maintain(h, &more), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(more, 0) << "a write ends the pass";
  EXPECT_EQ(fx::read_sectors(h, 0, sectors), model);
  ASSERT_TRUE(maintain_until([&](int) { return fs.get("x.img").size() < grown; }));
  EXPECT_EQ(fx::read_sectors(h, 0, sectors), model);
  diskimage_close(h);
  const Footprint f = footprint(fs, "x.img");
  EXPECT_EQ(f.file, f.data_end);
  EXPECT_LE(f.fillable, 2 * kBlockBytes);
  EXPECT_EQ(fx::read_image("x.img", sectors), model);
}

}  // namespace
