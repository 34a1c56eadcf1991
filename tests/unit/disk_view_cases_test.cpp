// The library's answers to the disk-view case table
// (tests/fixtures/disk_view_cases.json), which the tests of serve, the
// nbdkit plugin, dsktool map and the Python package check too: the disk's
// size, block status with and without the stored forms judged, byte reads
// (through pread, pread_status and sector reads), reads that must fail,
// and byte writes on a writable copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/library_env.h"
#include "fixtures/view_cases.h"

namespace {

using fx::Bytes;
using fx::kSector;

// The flags block status gives a run of each state; with map_only no
// stored form is judged zero.
std::uint32_t state_flags(const std::string &state, bool map_only) {
  if (state == "data") return 0;
  if (state == "deflated") return DISKIMAGE_EXTENT_DEFLATED;
  // Only this state depends on map_only. With it set, "zero" gives the same flags as "deflated",
  // so a status answer that judges no stored form can't tell the two apart.
  if (state == "zero") return DISKIMAGE_EXTENT_DEFLATED | (map_only ? 0 : DISKIMAGE_EXTENT_ZERO);
  if (state == "hole") return DISKIMAGE_EXTENT_HOLE | DISKIMAGE_EXTENT_ZERO;
  // A hole without the zero flag: nothing claims that these sectors read as zeros, unlike "hole"
  // above.
  if (state == "missing") return DISKIMAGE_EXTENT_HOLE;
  // A non-fatal failure, so a misspelled state in the table fails the test instead of passing for
  // plain data.
  ADD_FAILURE() << "unknown state " << state;
  return 0;
}

// One sector's answer. Both sides of a comparison are spread into these, so a test doesn't depend
// on how the library splits or merges neighbouring runs.
struct SectorState {
  std::int32_t image;
  std::uint32_t flags;
  bool operator==(const SectorState &) const = default;
};

// Run bounds are sector numbers with the end exclusive: runs [0,2) and [2,5) give five entries.
// Callers index the result by sector number, which holds only while the table's runs start at 0
// and leave no gaps.
std::vector<SectorState> expected_states(const fx::ViewChain &chain, bool map_only) {
  std::vector<SectorState> out;
  for (const fx::ViewRun &run : chain.runs)
    for (std::uint64_t s = run.start; s < run.end; ++s) out.push_back({run.image, state_flags(run.state, map_only)});
  return out;
}

// Block status of the whole disk, asked again from the end of each answer
// as the header says, one state per sector.
std::vector<SectorState> status_states(diskimage_handle *top, std::uint64_t size, std::uint32_t options) {
  std::vector<SectorState> out;
  diskimage_extent runs[4];  // a few at a time: the calls must continue cleanly
  // The position moves only by the lengths returned, in the inner loop. An answer of no runs would
  // leave it where it is, so that case has to break out.
  for (std::uint64_t at = 0; at < size;) {
    const std::uint32_t n = diskimage_block_status(top, at, size - at, options, runs, 4);
    if (n == 0) {
      ADD_FAILURE() << "no runs at " << at << ", code " << diskimage_last_error();
      break;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
      // Each run must start where the one before ended, across calls too; a gap or an overlap
      // shows here.
      EXPECT_EQ(runs[k].offset, at);
      // The division below would silently drop a partial sector.
      EXPECT_EQ(runs[k].length % kSector, 0u);
      for (std::uint64_t s = 0; s < runs[k].length / kSector; ++s) out.push_back({runs[k].image, runs[k].flags});
      at += runs[k].length;
    }
  }
  return out;
}

class DiskViewCases : public ::testing::Test {
 protected:
  // Opens the table's images with one call: a chain with a wrong link
  // with the reporting link policy (the strict one must refuse it, at that
  // link), every other with the strict one.
  void open_chain(const fx::ViewChain &chain, bool writable) {
    // The tests open one chain after another, and the write test opens the same chain twice, so
    // handles from an earlier call must not be used after this.
    diskimage_close_all();
    std::vector<const char *> names;
    // Only the first chain.open images are passed; the table may list more, which leaves the chain
    // short on purpose. The pointers borrow the strings in chain, which must outlive the calls
    // below.
    for (std::size_t i = 0; i < chain.open; ++i) names.push_back(chain.images[i].file.c_str());
    const auto count = static_cast<std::uint32_t>(names.size());
    // Starts at a value unlike a real link index, so the check below shows that the refused open
    // did set it.
    uint32_t failed = 99;
    if (chain.wrong_link >= 0) {
      EXPECT_EQ(diskimage_open_chain(names.data(), count, writable, DISKIMAGE_CHAIN_STRICT, &failed), nullptr);
      EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_WRONG_PARENT);
      EXPECT_EQ(failed, static_cast<std::uint32_t>(chain.wrong_link));
    }
    const uint32_t policy = chain.wrong_link >= 0 ? DISKIMAGE_CHAIN_REPORT : DISKIMAGE_CHAIN_STRICT;
    top = diskimage_open_chain(names.data(), count, writable, policy, &failed);
    // A fatal assertion in a helper leaves only the helper, so callers wrap open_chain in
    // ASSERT_NO_FATAL_FAILURE to stop before using a null top.
    ASSERT_NE(top, nullptr) << chain.images[failed].file << " code " << diskimage_last_error();
    for (std::uint32_t i = 0; i < count; ++i) {
      // The order matters: a wrong link in mid-chain would also match the second case. With three
      // images in the table, two opened and no wrong link, link 0 is OK and link 1 NOT_GIVEN; with
      // all three opened, links 0 and 1 are OK and link 2 is NONE.
      const diskimage_link_state want = static_cast<int>(i) == chain.wrong_link ? DISKIMAGE_LINK_MISMATCH
                                        : i + 1 < count                         ? DISKIMAGE_LINK_OK
                                        : count < chain.images.size()           ? DISKIMAGE_LINK_NOT_GIVEN
                                                                                : DISKIMAGE_LINK_NONE;
      EXPECT_EQ(diskimage_chain_link(top, i), want) << "link " << i;
    }
  }

  void build(const fx::ViewChain &chain) {
    for (auto &[name, bytes] : fx::build_view_chain(chain)) env.fs.put(name, std::move(bytes));
  }

  fx::LibraryEnv env;
  diskimage_handle *top = nullptr;
  const std::vector<fx::ViewChain> chains = fx::load_view_cases();
};

TEST_F(DiskViewCases, SizeAndBlockStatusMatchTheTable) {
  for (const fx::ViewChain &chain : chains) {
    SCOPED_TRACE(chain.name);
    build(chain);
    ASSERT_NO_FATAL_FAILURE(open_chain(chain, false));
    EXPECT_EQ(diskimage_disk_size(top), chain.disk_bytes);
    EXPECT_EQ(status_states(top, chain.disk_bytes, 0), expected_states(chain, false));
    EXPECT_EQ(status_states(top, chain.disk_bytes, DISKIMAGE_STATUS_MAP_ONLY), expected_states(chain, true));
  }
}

TEST_F(DiskViewCases, ReadsGiveTheTablesBytesAndFailWhereItSays) {
  for (const fx::ViewChain &chain : chains) {
    SCOPED_TRACE(chain.name);
    build(chain);
    ASSERT_NO_FATAL_FAILURE(open_chain(chain, false));
    const Bytes disk = fx::expected_disk(chain);
    // The map-only states, because pread_status is expected to report flags without judging stored
    // forms zero.
    const std::vector<SectorState> map = expected_states(chain, true);
    for (const fx::ByteRange &r : chain.reads) {
      SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
      const Bytes want(disk.begin() + static_cast<std::ptrdiff_t>(r.offset),
                       disk.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
      // A filler other than zero, so bytes the read leaves untouched can't pass for a hole's
      // zeros.
      Bytes got(r.length, 0xEE);
      ASSERT_EQ(diskimage_pread(top, got.data(), r.length, r.offset), r.length) << diskimage_last_error();
      EXPECT_TRUE(got == want);
      // The same bytes with their sources, as the map says.
      std::fill(got.begin(), got.end(), 0xEE);
      diskimage_extent runs[64];
      std::uint32_t n = 0;
      ASSERT_EQ(diskimage_pread_status(top, got.data(), r.length, r.offset, runs, 64, &n), r.length);
      EXPECT_TRUE(got == want);
      std::uint64_t at = r.offset;
      for (std::uint32_t k = 0; k < n; ++k) {
        EXPECT_EQ(runs[k].offset, at);
        // Reads need not be sector aligned, so this rounds outward: a read of one sector's length
        // starting halfway into sector 0 checks sectors 0 and 1.
        for (std::uint64_t s = at / kSector; s * kSector < runs[k].offset + runs[k].length; ++s)
          EXPECT_EQ((SectorState{runs[k].image, runs[k].flags}), map[s]) << "sector " << s;
        at += runs[k].length;
      }
      // The runs must cover the read exactly; too few of them would otherwise go unnoticed.
      EXPECT_EQ(at, r.offset + r.length);
    }
    for (const fx::ByteRange &r : chain.fails) {
      Bytes got(r.length);
      // A short count is accepted as well as nothing read, but an error code must be set either
      // way.
      EXPECT_LT(diskimage_pread(top, got.data(), r.length, r.offset), r.length) << r.offset << "+" << r.length;
      EXPECT_NE(diskimage_last_error(), DISKIMAGE_ERR_NONE);
    }
    if (chain.open == chain.images.size() && chain.wrong_link < 0) {  // sector reads agree where the whole disk reads
      EXPECT_TRUE(fx::read_sectors(top, 0, static_cast<std::uint32_t>(chain.disk_bytes / kSector)) == disk);
    }
  }
}

TEST_F(DiskViewCases, WritesLandWhereTheTableSays) {
  for (const fx::ViewChain &chain : chains) {
    if (chain.writes.empty()) continue;
    SCOPED_TRACE(chain.name);
    build(chain);
    ASSERT_NO_FATAL_FAILURE(open_chain(chain, true));
    Bytes disk = fx::expected_disk(chain);
    for (const fx::ViewWrite &w : chain.writes) {
      const Bytes data = fx::fill_bytes(w.fill, w.offset, w.length);
      ASSERT_EQ(diskimage_pwrite(top, data.data(), w.length, w.offset), w.length) << diskimage_last_error();
      // The model takes the writes in the same order as the disk, so where two overlap the later
      // one wins in both.
      std::copy(data.begin(), data.end(), disk.begin() + static_cast<std::ptrdiff_t>(w.offset));
    }
    ASSERT_EQ(diskimage_flush(top), DISKIMAGE_ERR_NONE);
    // Reopening read-only makes the checks below read what reached the files, not state kept by
    // the writing handle; hence the flush first.
    ASSERT_NO_FATAL_FAILURE(open_chain(chain, false));
    Bytes got(chain.disk_bytes);
    ASSERT_EQ(diskimage_pread(top, got.data(), got.size(), 0), got.size());
    EXPECT_TRUE(got == disk);
    // Every written sector is the top's now.
    const std::vector<SectorState> states = status_states(top, chain.disk_bytes, DISKIMAGE_STATUS_MAP_ONLY);
    // Rounded outward again: a write to part of a sector must move the whole sector to image 0,
    // the top.
    for (const fx::ViewWrite &w : chain.writes)
      for (std::uint64_t s = w.offset / kSector; s * kSector < w.offset + w.length; ++s)
        EXPECT_EQ(states[s].image, 0) << "sector " << s;
  }
}

TEST_F(DiskViewCases, ZeroingPunchesUnlessNoHole) {
  for (const fx::ViewChain &chain : chains) {
    if (chain.zeroes.empty()) continue;
    SCOPED_TRACE(chain.name);
    build(chain);
    ASSERT_NO_FATAL_FAILURE(open_chain(chain, true));
    // The writes come first because the expected runs describe the disk after them, and after the
    // zeroings earlier in the list.
    for (const fx::ViewWrite &w : chain.writes) {
      const Bytes data = fx::fill_bytes(w.fill, w.offset, w.length);
      ASSERT_EQ(diskimage_pwrite(top, data.data(), w.length, w.offset), w.length);
    }
    for (const fx::ViewZero &z : chain.zeroes) {
      SCOPED_TRACE(std::to_string(z.offset) + "+" + std::to_string(z.length) + (z.no_hole ? " no hole" : ""));
      ASSERT_EQ(diskimage_pwrite_zeroes(top, z.length, z.offset, z.no_hole ? 0 : DISKIMAGE_ZERO_PUNCH), z.length);
      Bytes got(z.length, 0xEE);
      ASSERT_EQ(diskimage_pread(top, got.data(), z.length, z.offset), z.length);
      EXPECT_TRUE(got == Bytes(z.length, 0));
      std::vector<SectorState> want;
      for (const fx::ViewRun &run : z.runs)
        for (std::uint64_t s = run.start; s < run.end; ++s) want.push_back({run.image, state_flags(run.state, false)});
      const std::vector<SectorState> all = status_states(top, chain.disk_bytes, 0);
      // Cuts the zeroed range out of the whole disk's states. The divisions are exact only for
      // sector-aligned zeroings, and z.runs must cover just this range.
      const std::vector<SectorState> range(all.begin() + static_cast<std::ptrdiff_t>(z.offset / kSector),
                                           all.begin() + static_cast<std::ptrdiff_t>((z.offset + z.length) / kSector));
      EXPECT_EQ(range, want);
    }
  }
}

}  // namespace
