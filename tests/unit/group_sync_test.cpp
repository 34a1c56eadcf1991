// Group commit of one file's syncs: flushes that arrive while a sync runs
// share the next one, and a flush taken in line after a cut waits for the
// cut to close.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "diskimage/group_sync.h"

namespace {

// A sync operation that counts its calls and, while held, blocks them.
struct HeldSync {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int calls = 0;    // protected by mutex
  int blocked = 0;  // calls waiting for release; protected by mutex
};
HeldSync *g_sync = nullptr;

int held_sync(diskimage_file *) {
  std::unique_lock<std::mutex> lock(g_sync->mutex);
  ++g_sync->calls;
  ++g_sync->blocked;
  g_sync->changed.notify_all();
  g_sync->changed.wait(lock, [] { return !g_sync->held; });
  --g_sync->blocked;
  return 0;
}

class GroupSync : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sync = &sync_;
    const diskimage_file_interface table{nullptr, nullptr, nullptr, nullptr, &held_sync};
    diskimage_set_file_interface(&table);
  }
  void TearDown() override {
    diskimage_set_file_interface(nullptr);
    g_sync = nullptr;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(sync_.mutex);
    sync_.held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(sync_.mutex);
      sync_.held = false;
    }
    sync_.changed.notify_all();
  }
  // Waits until a sync call is blocked in the operation.
  void await_blocked() {
    std::unique_lock<std::mutex> lock(sync_.mutex);
    sync_.changed.wait(lock, [&] { return sync_.blocked > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(sync_.mutex);
    return sync_.calls;
  }

  HeldSync sync_;
  diskimage::group_sync group_;
  diskimage_file *const file_ = reinterpret_cast<diskimage_file *>(&sync_);
};

TEST_F(GroupSync, FlushesThatArriveDuringASyncShareTheNext) {
  hold();
  const uint64_t first = group_.enter();
  std::thread a([&] { EXPECT_EQ(group_.wait(first, file_), DISKIMAGE_ERR_NONE); });
  await_blocked();
  // Writes return and three more flushes take their places while the
  // first sync runs: that sync began before them and does not serve them;
  // one more serves all three.
  group_.note_write();
  std::vector<std::thread> later;
  for (int k = 0; k < 3; ++k) {
    const uint64_t ticket = group_.enter();
    later.emplace_back([&, ticket] { EXPECT_EQ(group_.wait(ticket, file_), DISKIMAGE_ERR_NONE); });
  }
  release();
  a.join();
  for (std::thread &t : later) t.join();
  EXPECT_EQ(calls(), 2);
  // Nothing written since: a flush needs no sync at all.
  EXPECT_EQ(group_.wait(group_.enter(), file_), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(calls(), 2);
  group_.note_write();
  EXPECT_EQ(group_.wait(group_.enter(), file_), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(calls(), 3);
}

TEST_F(GroupSync, AFlushAfterTheCutWaitsForItToClose) {
  const uint64_t before = group_.enter();
  group_.open_cut();
  const uint64_t after = group_.enter();
  std::atomic<bool> returned{false};
  std::thread t([&] {
    EXPECT_EQ(group_.wait(after, file_), DISKIMAGE_ERR_NONE);
    returned = true;
  });
  // Rounds during the cut serve the flushes before it only.
  group_.note_write();
  EXPECT_EQ(group_.wait(before, file_), DISKIMAGE_ERR_NONE);
  group_.note_write();
  EXPECT_EQ(group_.round(file_), DISKIMAGE_ERR_NONE);
  EXPECT_FALSE(returned.load());
  const uint64_t durable = group_.durable_round();
  group_.note_write();
  group_.close_cut();
  t.join();
  EXPECT_TRUE(returned.load());
  EXPECT_GT(group_.durable_round(), durable) << "served by a round after the cut closed";
}

}  // namespace
