// The live-region index against an ordered multiset doing the same: inserts
// and erases of regions with many equal offsets and equal pairs (so that
// runs split and equal pairs straddle run boundaries), erases of pairs that
// are absent, and in-order visits from any offset.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "diskimage/region_index.h"

namespace {

using diskimage::file_region;
using diskimage::region_index;

std::vector<file_region> visited(const region_index &index, uint64_t from, size_t most) {
  std::vector<file_region> out;
  index.visit_from(from, [&](const file_region &r) {
    out.push_back(r);
    return out.size() < most;
  });
  return out;
}

std::vector<file_region> expected(const std::multiset<file_region> &model, uint64_t from, size_t most) {
  std::vector<file_region> out;
  for (auto it = model.lower_bound({from, 0}); it != model.end() && out.size() < most; ++it) out.push_back(*it);
  return out;
}

TEST(RegionIndex, MatchesAnOrderedMultisetThroughSplitsAndErases) {
  std::mt19937_64 rng(27);
  // Offsets from a small range, lengths from a few values: many equal pairs.
  const auto region = [&] { return file_region{rng() % 4000, 1 + rng() % 3}; };
  std::vector<file_region> start;
  for (int i = 0; i < 3000; ++i) start.push_back(region());
  std::sort(start.begin(), start.end());
  region_index index;
  index.assign_sorted(start);
  std::multiset<file_region> model(start.begin(), start.end());

  for (int step = 0; step < 30000; ++step) {
    // Mostly inserts at first, so that runs fill and split; then mostly
    // erases, so that runs empty and go.
    const bool insert = rng() % 100 < (step < 15000 ? 70u : 25u);
    const file_region r = region();
    if (insert) {
      index.insert(r);
      model.insert(r);
    } else {
      const auto it = model.find(r);
      ASSERT_EQ(index.erase(r), it != model.end()) << "step " << step;
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(index.size(), model.size());
    if (step % 997 == 0) {
      const uint64_t from = rng() % 4100;
      ASSERT_EQ(visited(index, from, 5000), expected(model, from, 5000)) << "step " << step;
      ASSERT_EQ(visited(index, from, 3), expected(model, from, 3)) << "a visit stops when told";
    }
  }
  EXPECT_EQ(visited(index, 0, model.size() + 1), expected(model, 0, model.size() + 1));
}

TEST(RegionIndex, EmptiedIndexVisitsNothingAndTakesNewRegions) {
  region_index index;
  EXPECT_FALSE(index.erase({5, 1}));
  EXPECT_TRUE(visited(index, 0, 10).empty());
  index.assign_sorted({{10, 4}, {10, 4}, {20, 1}});
  EXPECT_TRUE(index.erase({10, 4}));
  EXPECT_TRUE(index.erase({10, 4}));
  EXPECT_FALSE(index.erase({10, 4}));
  EXPECT_TRUE(index.erase({20, 1}));
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(visited(index, 0, 10).empty());
  index.insert({7, 2});
  index.insert({3, 1});
  EXPECT_EQ(visited(index, 0, 10), (std::vector<file_region>{{3, 1}, {7, 2}}));
  EXPECT_EQ(visited(index, 4, 10), (std::vector<file_region>{{7, 2}}));
}

}  // namespace
