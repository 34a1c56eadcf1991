// The sorted runs that index a writable image's regions, against an ordered
// multiset doing the same: inserts, erases and merges of keys with many
// equal values (so that runs split and equal keys straddle run boundaries),
// erases of keys that are absent, and in-order walks from any key, forward
// and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "diskimage/sorted_runs.h"

namespace {

using runs = diskimage::sorted_runs<uint64_t>;

std::vector<uint64_t> walked(const runs &index, uint64_t from, size_t most) {
  std::vector<uint64_t> out;
  for (auto it = index.lower_bound(from); it != index.end() && out.size() < most; ++it) out.push_back(*it);
  return out;
}

std::vector<uint64_t> expected(const std::multiset<uint64_t> &model, uint64_t from, size_t most) {
  std::vector<uint64_t> out;
  for (auto it = model.lower_bound(from); it != model.end() && out.size() < most; ++it) out.push_back(*it);
  return out;
}

// Every key, and every key walked back from the end.
void expect_same(const runs &index, const std::multiset<uint64_t> &model) {
  ASSERT_EQ(index.size(), model.size());
  EXPECT_EQ(walked(index, 0, model.size() + 1), expected(model, 0, model.size() + 1));
  std::vector<uint64_t> back;
  for (auto it = index.end(); it != index.begin();) back.push_back(*--it);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), model.rbegin(), model.rend()));
}

TEST(SortedRuns, MatchesAnOrderedMultisetThroughSplitsErasesAndMerges) {
  std::mt19937_64 rng(27);
  // Keys from a small range: many equal ones.
  const auto key = [&] { return uint64_t{rng() % 12000}; };
  std::vector<uint64_t> start;
  for (int i = 0; i < 3000; ++i) start.push_back(key());
  std::sort(start.begin(), start.end());
  runs index;
  index.assign_sorted(start);
  std::multiset<uint64_t> model(start.begin(), start.end());

  for (int step = 0; step < 30000; ++step) {
    // Mostly inserts at first, so that runs fill and split; then mostly
    // erases, so that runs empty and go; now and then a merge of many.
    const unsigned roll = rng() % 1000;
    if (roll < 4) {
      std::vector<uint64_t> add(rng() % 3000), remove(rng() % 3000);
      for (uint64_t &k : add) k = key();
      for (uint64_t &k : remove) k = key();
      std::sort(add.begin(), add.end());
      std::sort(remove.begin(), remove.end());
      size_t removed = 0;
      for (const uint64_t k : remove) {
        if (const auto it = model.find(k); it != model.end()) {
          model.erase(it);
          ++removed;
        }
      }
      model.insert(add.begin(), add.end());
      ASSERT_EQ(index.merge(add, remove), removed) << "step " << step;
      expect_same(index, model);
      continue;
    }
    const bool insert = roll % 100 < (step < 15000 ? 70u : 25u);
    const uint64_t k = key();
    if (insert) {
      index.insert(k);
      model.insert(k);
    } else {
      const auto it = model.find(k);
      ASSERT_EQ(index.erase(k), it != model.end()) << "step " << step;
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(index.size(), model.size());
    if (step % 997 == 0) {
      const uint64_t from = rng() % 12100;
      ASSERT_EQ(walked(index, from, 5000), expected(model, from, 5000)) << "step " << step;
      const auto above = index.upper_bound(from);
      const auto model_above = model.upper_bound(from);
      ASSERT_EQ(above == index.end(), model_above == model.end());
      if (above != index.end()) {
        EXPECT_EQ(*above, *model_above);
      }
    }
  }
  expect_same(index, model);
}

TEST(SortedRuns, EmptiedRunsGoAndTakeNewKeys) {
  runs index;
  EXPECT_FALSE(index.erase(5));
  EXPECT_TRUE(index.lower_bound(0) == index.end());
  index.assign_sorted(std::vector<uint64_t>{10, 10, 20});
  EXPECT_TRUE(index.erase(10));
  EXPECT_TRUE(index.erase(10));
  EXPECT_FALSE(index.erase(10));
  EXPECT_TRUE(index.erase(20));
  EXPECT_TRUE(index.empty());
  EXPECT_TRUE(index.begin() == index.end());
  index.insert(7);
  index.insert(3);
  EXPECT_EQ(walked(index, 0, 10), (std::vector<uint64_t>{3, 7}));
  EXPECT_EQ(walked(index, 4, 10), (std::vector<uint64_t>{7}));
  // A merge into nothing, and one that empties every run.
  std::vector<uint64_t> many(5000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = 100 + i;
  runs other;
  EXPECT_EQ(other.merge(many, std::vector<uint64_t>{1, 2}), 0u);
  EXPECT_EQ(other.size(), many.size());
  EXPECT_EQ(other.merge({}, many), many.size());
  EXPECT_TRUE(other.empty());
  EXPECT_TRUE(other.begin() == other.end());
}

}  // namespace
