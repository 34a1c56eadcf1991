// The disk view: byte reads, writes, zeroing and block status on a chain
// of three images with different block sizes and compressions, a parent
// shorter than the disk, absent blocks, stored zero forms, and ranges that
// start and end inside sectors; every answer is checked against a flat
// model of the disk computed from the chain's description.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::kSector;

// Checks byte-level access to a chain of images by describing the chain once, in kChain, and
// deriving both sides of the comparison from it. SetUp turns the description into image files and
// opens them base first, while flat_model works out what each disk sector should hold and which
// image supplies it. Both take their contents from block_data and must pass it the same seed.
// Tests that write change a copy of the model in step with the library, then compare the whole
// disk, often again after reopen. The tests after the fixture need no chain and cover disk size,
// error texts, codec names and the raw-length rule.
enum class Stored { compressible, random, zeros };

struct Member {
  std::string name;
  std::uint32_t compression;
  std::uint32_t block_size;
  std::uint32_t sectors;  // geometry: sectors / 8 cylinders, 1 head, 8 per track
  // Pairs of block number and content; a block not listed is absent from this member, so reads
  // fall through to its parent.
  std::vector<std::pair<std::uint32_t, Stored>> blocks;
};

// top (zlib, 8-sector blocks, the disk: 48 sectors)
//   <- mid (uncompressed, 3-sector blocks, 48 sectors)
//   <- base (zlib, 4-sector blocks, 24 sectors: shorter than the disk)
const std::vector<Member> kChain = {
    {"t.img", DISKIMAGE_COMPRESSION_ZLIB, 8, 48, {{1, Stored::compressible}, {2, Stored::zeros}}},
    {"m.img", DISKIMAGE_COMPRESSION_NONE, 3, 48,
     {{1, Stored::random}, {9, Stored::random}, {12, Stored::random}}},
    {"b.img", DISKIMAGE_COMPRESSION_ZLIB, 4, 24,
     {{0, Stored::compressible}, {1, Stored::zeros}, {4, Stored::random},
      {5, Stored::compressible}}},
};
constexpr std::uint64_t kDiskSectors = 48;
constexpr std::uint64_t kDiskBytes = kDiskSectors * kSector;

// The same member, block, kind and seed give the same bytes, which lets SetUp and flat_model call
// this separately and agree. Block numbers stay below 100, so seed * 100 + block differs for every
// stored block: block 9 of the second member uses 209.
Bytes block_data(const Member &m, std::uint32_t block, Stored kind, std::uint32_t seed) {
  const std::size_t bytes = std::size_t{m.block_size} * kSector;
  if (kind == Stored::zeros) return Bytes(bytes, 0);
  return fx::make_data(kind == Stored::random ? fx::Fill::random : fx::Fill::compressible, bytes,
                       seed * 100 + block);
}

// What each sector of the disk is: its bytes, and the state block status
// must report for it.
struct SectorModel {
  Bytes bytes = Bytes(kSector, 0);
  // The defaults describe a sector that no member holds: it reads as zeros, belongs to no image
  // (-1) and is reported as a hole.
  std::int32_t image = -1;
  std::uint32_t flags = DISKIMAGE_EXTENT_HOLE | DISKIMAGE_EXTENT_ZERO;
};

// Resolves each sector by asking the members from the top down; the first that holds its block
// wins. Sector 28 lies in the top's block 3, which is absent, then in the middle image's block 9
// (sectors 27 to 29), which is held, so it gets image 1.
std::vector<SectorModel> flat_model() {
  std::vector<SectorModel> disk(kDiskSectors);
  for (std::uint64_t s = 0; s < kDiskSectors; ++s) {
    for (std::size_t i = 0; i < kChain.size(); ++i) {
      const Member &m = kChain[i];
      if (s >= m.sectors) continue;  // a member holds nothing past its end
      const std::uint32_t b = static_cast<std::uint32_t>(s / m.block_size);
      const auto held = std::find_if(m.blocks.begin(), m.blocks.end(),
                                     [b](const auto &p) { return p.first == b; });
      if (held == m.blocks.end()) continue;
      const Bytes data = block_data(m, b, held->second, static_cast<std::uint32_t>(i + 1));
      // Position of the sector inside its block: sector 28 in 3-sector blocks is 28 % 3 = 1, the
      // second sector of block 9.
      const std::size_t at = (s % m.block_size) * kSector;
      disk[s].bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(at + kSector));
      disk[s].image = static_cast<std::int32_t>(i);
      // Random data is stored raw even in a zlib image, so it must not be flagged as deflated.
      // This condition has to match the one SetUp uses to choose between add_raw and add_deflated.
      const bool raw = m.compression == DISKIMAGE_COMPRESSION_NONE || held->second == Stored::random;
      disk[s].flags = (raw ? 0 : DISKIMAGE_EXTENT_DEFLATED) |
                      (held->second == Stored::zeros ? DISKIMAGE_EXTENT_ZERO : 0);
      // Without this a parent's older data would replace what the nearer image holds.
      break;
    }
  }
  return disk;
}

Bytes flat_bytes(const std::vector<SectorModel> &disk) {
  Bytes out;
  for (const SectorModel &s : disk) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  return out;
}

class DiskView : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp is also called from inside a test, when handles from the previous chain are still open
    // on the files replaced below.
    diskimage_close_all();
    std::vector<diskimage_header> headers;
    for (std::size_t i = 0; i < kChain.size(); ++i) {
      const Member &m = kChain[i];
      // Sectors are given as sectors / 8 cylinders of 8, so a member's sector count must be a
      // multiple of 8. Each image gets its own digest byte, 0x10, 0x20 or 0x30, so that the three
      // differ.
      headers.push_back(fx::make_header(m.compression, m.block_size, m.sectors / 8, 1, 8,
                                        DISKIMAGE_FLAG_WRITABLE,
                                        static_cast<std::uint8_t>(0x10 * (i + 1))));
    }
    // Stops one short because the base has no parent. The links must be in the headers before the
    // images are built from them.
    for (std::size_t i = 0; i + 1 < kChain.size(); ++i) fx::link_parent(headers[i], headers[i + 1]);
    for (std::size_t i = 0; i < kChain.size(); ++i) {
      const Member &m = kChain[i];
      fx::ImageBuilder image(headers[i]);
      for (const auto &[block, kind] : m.blocks) {
        const Bytes data = block_data(m, block, kind, static_cast<std::uint32_t>(i + 1));
        if (m.compression == DISKIMAGE_COMPRESSION_NONE || kind == Stored::random)
          image.add_raw(block, data);
        else
          image.add_deflated(block, data);
      }
      // Replaces any earlier file of that name, so calling SetUp again undoes what a test has
      // written.
      env.fs.put(m.name, image.build());
    }
    open_chain(true);
  }

  // Opens from the base up, since each open needs its parent's handle. The countdown visits 2, 1,
  // 0 and suits an unsigned index. Parents are opened read-only even when the top is writable.
  void open_chain(bool writable) {
    diskimage_handle *parent = nullptr;
    for (std::size_t i = kChain.size(); i-- > 0;) {
      parent = diskimage_open(kChain[i].name.c_str(), i == 0 && writable, parent);
      ASSERT_NE(parent, nullptr) << kChain[i].name << " code " << diskimage_last_error();
    }
    top = parent;
  }

  // Drops every handle first, so later reads depend on what reached the files and not on state
  // held in memory.
  void reopen() {
    diskimage_close_all();
    open_chain(true);
  }

  Bytes read_all() {
    // The 0xEE fill makes bytes that the read failed to write stand out, above all where zeros are
    // expected.
    Bytes out(kDiskBytes, 0xEE);
    EXPECT_EQ(diskimage_pread(top, out.data(), out.size(), 0), out.size());
    return out;
  }

  // Block status of the whole disk, expanded to one state per sector.
  std::vector<std::pair<std::int32_t, std::uint32_t>> status_per_sector(std::uint64_t offset = 0) {
    std::vector<std::pair<std::int32_t, std::uint32_t>> states;
    diskimage_extent runs[64];
    // The disk has 48 sectors and a run covers at least one, so 64 entries hold the whole answer
    // in one call.
    const std::uint32_t n = diskimage_block_status(top, offset, kDiskBytes, 0, runs, 64);
    EXPECT_GT(n, 0u);
    std::uint64_t at = offset;
    for (std::uint32_t k = 0; k < n; ++k) {
      // Runs must follow on from each other without gaps, starting at the requested offset.
      EXPECT_EQ(runs[k].offset, at);
      if (k > 0) {
        EXPECT_FALSE(runs[k].flags == runs[k - 1].flags && runs[k].image == runs[k - 1].image)
            << "neighbours of one state are merged";
      }
      for (std::uint64_t b = runs[k].offset; b < runs[k].offset + runs[k].length; b += kSector)
        states.emplace_back(runs[k].image, runs[k].flags);
      at += runs[k].length;
    }
    EXPECT_EQ(at, kDiskBytes);
    return states;
  }

  fx::LibraryEnv env;
  diskimage_handle *top = nullptr;
};

// Byte ranges: whole disk, partial sectors at either or both ends, one
// byte, ranges crossing every member's block edges and the short base's end.
struct Range {
  std::uint64_t offset;
  std::uint64_t length;
};
// Some of these carry particular risks: {511, 2} straddles the first sector boundary, {23 *
// kSector + 300, kSector} begins in the base's last sector and ends past it, and the final one
// leaves out just the first and last byte of sector 2.
const Range kRanges[] = {
    {0, kDiskBytes},           {1, 1},
    {511, 2},                  {100, 3 * kSector},
    {5 * kSector + 7, 10000},  {23 * kSector + 300, kSector},  // across the base's end
    {12 * kSector, 4 * kSector}, {kDiskBytes - 3, 3},
    {2 * kSector + 1, kSector - 2},
};

TEST_F(DiskView, ReadsMatchTheFlatModelAtAnyByteRange) {
  const Bytes model = flat_bytes(flat_model());
  EXPECT_EQ(diskimage_disk_size(top), kDiskBytes);
  for (const Range &r : kRanges) {
    Bytes got(r.length, 0xEE);
    ASSERT_EQ(diskimage_pread(top, got.data(), r.length, r.offset), r.length)
        << r.offset << "+" << r.length << " code " << diskimage_last_error();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<std::ptrdiff_t>(r.offset)))
        << r.offset << "+" << r.length;
  }
  // Sector reads agree, past the short base's end too.
  EXPECT_EQ(fx::read_sectors(top, 0, kDiskSectors), model);
}

TEST_F(DiskView, RangesPastTheDiskAreRefusedWhole) {
  Bytes buffer(2 * kSector, 0);
  // The first half of this range is on the disk, yet the result is 0 and not a short read of one
  // sector.
  EXPECT_EQ(diskimage_pread(top, buffer.data(), 2 * kSector, kDiskBytes - kSector), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_SECTOR_BEYOND_END);
  EXPECT_EQ(diskimage_pwrite(top, buffer.data(), 1, kDiskBytes), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_SECTOR_BEYOND_END);
  diskimage_extent run;
  // Here it is the start that lies at the disk's end. A length reaching past the end is accepted
  // when the start is inside, as other calls in these tests rely on.
  EXPECT_EQ(diskimage_block_status(top, kDiskBytes, 1, 0, &run, 1), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_SECTOR_BEYOND_END);
}

TEST_F(DiskView, BlockStatusSaysWhoHoldsEachSectorAndWhatItIs) {
  const std::vector<SectorModel> model = flat_model();
  const auto states = status_per_sector();
  ASSERT_EQ(states.size(), kDiskSectors);
  for (std::uint64_t s = 0; s < kDiskSectors; ++s) {
    EXPECT_EQ(states[s].first, model[s].image) << "sector " << s;
    EXPECT_EQ(states[s].second, model[s].flags) << "sector " << s;
  }
  // From inside a sector, with room for one run: the run starts there.
  diskimage_extent one;
  ASSERT_EQ(diskimage_block_status(top, 3 * kSector + 5, kDiskBytes, 0, &one, 1), 1u);
  // The offset comes back as asked, not rounded down to the sector. Sector 3 is absent from the
  // top and falls in the middle image's block 1 (sectors 3 to 5), hence image 1.
  EXPECT_EQ(one.offset, 3 * kSector + 5);
  EXPECT_EQ(one.image, 1);
  // The maps alone: stored zero forms are not read, so not reported zero.
  diskimage_extent map_only;
  ASSERT_EQ(diskimage_block_status(top, 16 * kSector, kSector, DISKIMAGE_STATUS_MAP_ONLY,
                                   &map_only, 1),
            1u);
  EXPECT_EQ(map_only.flags, DISKIMAGE_EXTENT_DEFLATED);
}

TEST_F(DiskView, AReadSaysWhereItsBytesCameFromAsTheMapsDo) {
  const Bytes model = flat_bytes(flat_model());
  for (const Range &r : kRanges) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    Bytes got(r.length, 0xEE);
    diskimage_extent runs[64], expected[64];
    // A value the call could not sensibly return, so an n left unset fails the comparison below.
    std::uint32_t n = 99;
    ASSERT_EQ(diskimage_pread_status(top, got.data(), r.length, r.offset, runs, 64, &n), r.length);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<std::ptrdiff_t>(r.offset)));
    // Map-only status is the right reference because the read is expected to report sources as the
    // maps give them, without marking stored zeros as zero.
    const std::uint32_t want =
        diskimage_block_status(top, r.offset, r.length, DISKIMAGE_STATUS_MAP_ONLY, expected, 64);
    ASSERT_EQ(n, want);
    for (std::uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ(runs[k].offset, expected[k].offset) << k;
      EXPECT_EQ(runs[k].length, expected[k].length) << k;
      EXPECT_EQ(runs[k].flags, expected[k].flags) << k;
      EXPECT_EQ(runs[k].image, expected[k].image) << k;
    }
  }
  // Room for two runs: the second takes the rest of the read as data.
  Bytes all(kDiskBytes);
  // The first run is the base's sectors 0 to 2, ending where the middle image takes over at sector
  // 3. The second then spans sectors 3 to 47 with flags 0, although it covers holes and deflated
  // blocks too. The bytes themselves must still be complete.
  diskimage_extent two[2];
  std::uint32_t n = 0;
  ASSERT_EQ(diskimage_pread_status(top, all.data(), kDiskBytes, 0, two, 2, &n), kDiskBytes);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(two[0].offset + two[0].length, two[1].offset);
  EXPECT_EQ(two[1].offset + two[1].length, kDiskBytes);
  EXPECT_EQ(two[1].flags, 0u);
  EXPECT_EQ(all, model);
}

TEST_F(DiskView, WritesAtAnyByteRangeLandAndSurviveReopening) {
  Bytes model = flat_bytes(flat_model());
  std::uint32_t seed = 1;
  for (const Range &r : kRanges) {
    // A new seed for each range keeps the data of overlapping writes distinct, so leftovers of an
    // earlier write would show.
    const Bytes data = fx::make_data(fx::Fill::random, r.length, 900 + seed++);
    ASSERT_EQ(diskimage_pwrite(top, data.data(), r.length, r.offset), r.length)
        << r.offset << "+" << r.length << " code " << diskimage_last_error();
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(r.offset));
    // Comparing the whole disk after each write also catches bytes changed outside the range.
    ASSERT_EQ(read_all(), model) << "after " << r.offset << "+" << r.length;
  }
  reopen();
  EXPECT_EQ(read_all(), model);
}

TEST_F(DiskView, ParentsAreNeverWritten) {
  std::vector<Bytes> before;
  for (std::size_t i = 1; i < kChain.size(); ++i) before.push_back(env.fs.get(kChain[i].name));
  const Bytes data(kDiskBytes, 0x5A);
  // Starts 3 bytes into the disk and ends 4 bytes before its end, so both outer sectors are
  // partial and the top has to take their remaining bytes from the chain. That is where a write
  // could wrongly land in a parent.
  ASSERT_EQ(diskimage_pwrite(top, data.data(), kDiskBytes - 7, 3), kDiskBytes - 7);
  ASSERT_EQ(diskimage_pwrite_zeroes(top, kDiskBytes, 0, DISKIMAGE_ZERO_PUNCH), kDiskBytes);
  // The snapshots begin with member 1, which is why they are indexed with i - 1.
  for (std::size_t i = 1; i < kChain.size(); ++i) EXPECT_EQ(env.fs.get(kChain[i].name), before[i - 1]);
}

// Zeroing, punched or written: the bytes read as zeros either way; what
// is stored differs.  top block 0 (sectors 0-7) shows mid and base data,
// block 1 (8-15) holds data of its own over parents holding nothing, block
// 3 (24-31) shows mid's block 9 (27-29) beyond the base's end, block 5
// (40-47) shows nothing at all.
struct ZeroCase {
  const char *what;
  Range range;
  std::uint32_t flags;
  // The state block status must report for the top block afterwards.
  std::int32_t image;
  std::uint32_t status;
};
// The outcome depends on what would show through once the top's block is gone. Sectors 0 to 7
// would uncover parent data, so a zero form must be kept there; sectors 8 to 15 have nothing
// below, so the block can become absent. Sectors 40 to 47 appear twice and differ in the flag
// alone: punching stores nothing, while writing zeros stores a block in the top.
const ZeroCase kZeroCases[] = {
    {"punch over data the parents show: zero form", {0, 8 * kSector}, DISKIMAGE_ZERO_PUNCH, 0,
     DISKIMAGE_EXTENT_ZERO | DISKIMAGE_EXTENT_DEFLATED},
    {"punch a held block over parents reading zero: absent", {8 * kSector, 8 * kSector},
     DISKIMAGE_ZERO_PUNCH, -1, DISKIMAGE_EXTENT_HOLE | DISKIMAGE_EXTENT_ZERO},
    {"punch where nothing is held: nothing stored", {40 * kSector, 8 * kSector},
     DISKIMAGE_ZERO_PUNCH, -1, DISKIMAGE_EXTENT_HOLE | DISKIMAGE_EXTENT_ZERO},
    {"write zeros where nothing is held: stored here", {40 * kSector, 8 * kSector}, 0, 0,
     DISKIMAGE_EXTENT_ZERO | DISKIMAGE_EXTENT_DEFLATED},
    {"punch over the short base's end", {24 * kSector, 8 * kSector}, DISKIMAGE_ZERO_PUNCH, 0,
     DISKIMAGE_EXTENT_ZERO | DISKIMAGE_EXTENT_DEFLATED},
};

TEST_F(DiskView, ZeroingPunchesWhereTheChainAllowsAndSurvivesReopening) {
  for (const ZeroCase &c : kZeroCases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh chain for each case
    Bytes model = flat_bytes(flat_model());
    ASSERT_EQ(diskimage_pwrite_zeroes(top, c.range.length, c.range.offset, c.flags), c.range.length)
        << diskimage_last_error();
    std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(c.range.offset), c.range.length, 0);
    // The first pass checks the open handle, the second the same state read back from the files.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(read_all(), model);
      diskimage_extent run;
      ASSERT_EQ(diskimage_block_status(top, c.range.offset, c.range.length, 0, &run, 1), 1u);
      // Room for one run is enough because the whole range must have a single state; a split would
      // make this run shorter.
      EXPECT_EQ(run.length, c.range.length);
      EXPECT_EQ(run.image, c.image);
      EXPECT_EQ(run.flags, c.status);
      reopen();  // the journal carries the punched block
    }
  }
}

TEST_F(DiskView, ZeroingPartOfASectorKeepsTheRest) {
  Bytes model = flat_bytes(flat_model());
  for (const std::uint32_t flags : {0u, DISKIMAGE_ZERO_PUNCH}) {
    // Offset and length both miss sector boundaries, so bytes before and after the range must be
    // kept in their sectors. The second pass runs on the chain as the first left it, with the same
    // model.
    ASSERT_EQ(diskimage_pwrite_zeroes(top, 700, 9 * kSector + 100, flags), 700u);
    std::fill_n(model.begin() + 9 * kSector + 100, 700, 0);
    EXPECT_EQ(read_all(), model);
  }
}

TEST_F(DiskView, ConcurrentPartialWritesIntoOneSectorAllLand) {
  // Each thread owns 64 bytes of sector 20 (and of sector 3, across the
  // chain) and writes them again and again; every last write must stay.
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The value names the thread in its high four bits and the round in its low four; the
        // largest, 7 * 16 + 15 = 127, fits a byte.
        const Bytes mine(64, static_cast<std::uint8_t>(t * 16 + round % 16));
        // Sector 20 is in a block the top already holds, as stored zeros, while sector 3 must
        // first be brought in from the middle image. A partial write merges with the rest of the
        // sector, so two unserialised merges could put back a neighbour's old bytes.
        for (const std::uint64_t sector : {std::uint64_t{20}, std::uint64_t{3}})
          ASSERT_EQ(diskimage_pwrite(top, mine.data(), 64, sector * kSector + 64 * t), 64u);
      }
    });
  }
  // The threads must have finished before the reads below, or those could see an earlier round.
  for (std::thread &t : threads) t.join();
  for (const std::uint64_t sector : {std::uint64_t{20}, std::uint64_t{3}}) {
    Bytes got(kSector);
    ASSERT_EQ(diskimage_pread(top, got.data(), kSector, sector * kSector), kSector);
    // The last round is 39, and 39 % 16 = 7, so thread 3 must have left 3 * 16 + 7 = 55 at the
    // start of its part.
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(got[64 * t], static_cast<std::uint8_t>(t * 16 + (kRounds - 1) % 16))
          << "sector " << sector << " thread " << t;
  }
}

TEST_F(DiskView, WritesAndZeroingNeedAWritableHandle) {
  // The fixture has opened the chain writable, so those handles are closed before it is opened
  // again read-only.
  diskimage_close_all();
  open_chain(false);
  const Bytes data(10, 1);
  EXPECT_EQ(diskimage_pwrite(top, data.data(), 10, 5), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_WRITE_FAILED);
  EXPECT_EQ(diskimage_pwrite_zeroes(top, 10, 5, DISKIMAGE_ZERO_PUNCH), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_WRITE_FAILED);
}

TEST(DiskSize, IsTheGeometryCutToTheBlocks) {
  fx::LibraryEnv env;
  // 10 sectors of geometry in 4-sector blocks: 3 blocks, 12 sectors stored.
  diskimage_header h = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 4, 10, 1, 1);
  env.fs.put("a.img", fx::ImageBuilder(h).build());
  // A header claiming more geometry than its blocks hold.
  diskimage_header claims = h;
  // Changes the geometry after the block count was set, so the header speaks of 100 sectors while
  // its 3 blocks hold 12. The size is the smaller of the two: 10 for the first image, 12 for this
  // one.
  claims.cylinders = 100;
  env.fs.put("b.img", fx::ImageBuilder(claims).build());
  diskimage_handle *a = diskimage_open("a.img", 0, nullptr);
  diskimage_handle *b = diskimage_open("b.img", 0, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(diskimage_disk_size(a), 10u * kSector);
  EXPECT_EQ(diskimage_disk_size(b), 12u * kSector);
  diskimage_close(b);
  // A closed handle is recognised and gives size 0 with an error code, even while another image is
  // still open.
  EXPECT_EQ(diskimage_disk_size(b), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
}

TEST(ErrorText, EveryCodeHasItsOwnWords) {
  std::vector<std::string> seen;
  for (int code = DISKIMAGE_ERR_NONE; code <= DISKIMAGE_ERR_CANNOT_CREATE; ++code) {
    const std::string text = diskimage_error_text(code);
    // Number 7 lies inside the range of codes but has no text of its own. It is left out of seen,
    // so the fallback wording does not count as a duplicate.
    if (code == 7) {
      EXPECT_EQ(text, "unknown error");
      continue;
    }
    EXPECT_NE(text, "unknown error") << code;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
    seen.push_back(text);
  }
  EXPECT_STREQ(diskimage_error_text(DISKIMAGE_ERR_WRONG_PARENT),
               "the image's parent digest does not match");
  // Codes below and above the known range get the fallback text, so callers can pass a number
  // without checking it.
  EXPECT_STREQ(diskimage_error_text(-1), "unknown error");
  EXPECT_STREQ(diskimage_error_text(99), "unknown error");
}

TEST(ParseDeflate, TakesTheCodecsAndTheirLevelsOnly) {
  struct Case {
    const char *text;
    bool ok;
    std::uint32_t codec;
    std::int32_t level;
  };
  // Level 0 in the result means that the text named none, which is why an explicit "zlib:0" is
  // refused. zlib takes 1 to 9 and libdeflate 1 to 12; a leading zero is accepted, so "06" gives
  // 6. Names are case-sensitive, and a colon must be followed by digits and nothing else.
  const Case cases[] = {
      {"zlib", true, DISKIMAGE_DEFLATE_ZLIB, 0},
      {"zlib:1", true, DISKIMAGE_DEFLATE_ZLIB, 1},
      {"zlib:9", true, DISKIMAGE_DEFLATE_ZLIB, 9},
      {"libdeflate", true, DISKIMAGE_DEFLATE_LIBDEFLATE, 0},
      {"libdeflate:12", true, DISKIMAGE_DEFLATE_LIBDEFLATE, 12},
      {"libdeflate:06", true, DISKIMAGE_DEFLATE_LIBDEFLATE, 6},
      {"zlib:10", false, 0, 0},       {"zlib:0", false, 0, 0},
      {"libdeflate:13", false, 0, 0}, {"zlib:", false, 0, 0},
      {"zlib:123", false, 0, 0},      {"zlib:+1", false, 0, 0},
      {"ZLIB", false, 0, 0},          {"", false, 0, 0},
      {"gzip:5", false, 0, 0},        {"zlib:5:", false, 0, 0},
  };
  for (const Case &c : cases) {
    // 77 is neither a codec nor a level in the table, so finding it afterwards shows that a
    // refused text leaves both outputs untouched.
    std::uint32_t codec = 77;
    std::int32_t level = 77;
    const diskimage_error rc = diskimage_parse_deflate(c.text, &codec, &level);
    EXPECT_EQ(rc == DISKIMAGE_ERR_NONE, c.ok) << c.text;
    EXPECT_EQ(codec, c.ok ? c.codec : 77u) << c.text;
    EXPECT_EQ(level, c.ok ? c.level : 77) << c.text;
  }
  std::uint32_t codec = 0;
  std::int32_t level = 0;
  EXPECT_EQ(diskimage_parse_deflate(nullptr, &codec, &level), DISKIMAGE_ERR_BAD_ARGUMENT);
}

TEST(StoredIsRaw, IsExactlyTheBlockLength) {
  // The stored length alone tells the two forms apart: 4 sectors stored for a 4-sector block means
  // raw, and one byte less already means deflated. A deflated form must therefore not be stored at
  // exactly the block's length.
  EXPECT_TRUE(diskimage_stored_is_raw(4, 4 * kSector));
  EXPECT_FALSE(diskimage_stored_is_raw(4, 4 * kSector - 1));
  EXPECT_FALSE(diskimage_stored_is_raw(4, 12));
}

}  // namespace
