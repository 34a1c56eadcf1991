// Group commit of one handle's syncs (group_sync.h).
#include "diskimage/group_sync.h"

#include <algorithm>

#include "diskimage/file_io.h"

namespace diskimage {

uint64_t group_sync::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++tickets_;
}

diskimage_error group_sync::run_round(std::unique_lock<std::mutex> &lock, diskimage_file *file) {
  running_ = true;
  const uint64_t number = ++rounds_;
  // Every ticket taken so far belongs to a flush called before this round
  // began: the round covers the writes that returned before each of them.
  // While a cut is open it serves only the tickets before the cut.
  const uint64_t serves = std::min(tickets_, cut_);
  lock.unlock();
  const bool written = written_.exchange(false, std::memory_order_acq_rel);
  diskimage_error rc = written ? sync_file(file) : DISKIMAGE_ERR_NONE;
  if (rc != DISKIMAGE_ERR_NONE) written_.store(true, std::memory_order_release);
  lock.lock();
  running_ = false;
  if (rc == DISKIMAGE_ERR_NONE) {
    served_ = std::max(served_, serves);
    durable_round_.store(std::max(durable_round_.load(std::memory_order_relaxed), number),
                         std::memory_order_release);
  }
  finished_.notify_all();
  return rc;
}

diskimage_error group_sync::wait(uint64_t ticket, diskimage_file *file) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (served_ >= ticket) return DISKIMAGE_ERR_NONE;
    if (!running_ && ticket <= cut_) {
      if (diskimage_error rc = run_round(lock, file); rc) return rc;
      continue;
    }
    finished_.wait(lock);
  }
}

diskimage_error group_sync::round(diskimage_file *file) {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return !running_; });
  return run_round(lock, file);
}

void group_sync::open_cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = tickets_;
}

void group_sync::close_cut() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = UINT64_MAX;
  }
  finished_.notify_all();
}

uint64_t group_sync::next_round() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rounds_ + 1;
}

}  // namespace diskimage
