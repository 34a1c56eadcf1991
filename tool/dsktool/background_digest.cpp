/*
 * Digests runs of blocks on a worker thread, in the order they were queued. add_run() claims a
 * slot, fills a Run outside the lock and queues it; digest_runs() feeds its blocks to stream_ and
 * keeps the Run for reuse. Runs must come from one thread, as two callers could queue theirs out
 * of order.
 */
#include "background_digest.h"

#include <cstring>

namespace dsktool {

BackgroundDigest::BackgroundDigest(diskimage_handle *handle)
    : stream_(handle), worker_([this] { digest_runs(); }) {}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard lock(mutex_);
    // The worker looks at the queue before this flag, so runs still queued are worked off before
    // join() returns.
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void BackgroundDigest::add_run(uint32_t index, uint32_t count, std::span<const uint8_t> data,
                               std::size_t block_bytes, diskimage_error rc, std::string_view detail) {
  std::unique_ptr<Run> run;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return slots_in_use_ < kSlots; });
    ++slots_in_use_;
    if (!spare_.empty()) {
      run = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!run) run = std::make_unique<Run>();
  run->index = index;
  run->count = count;
  run->block_bytes = block_bytes;
  run->bytes.resize(std::size_t{count} * block_bytes);
  std::memcpy(run->bytes.data(), data.data(), run->bytes.size());
  run->rc = rc;
  run->detail = detail;
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(run));
  }
  changed_.notify_all();
}

image_digest::DigestCheck BackgroundDigest::finish() {
  std::unique_lock lock(mutex_);
  // A slot is given back only after its run is digested, so at zero the worker has finished with
  // stream_.
  changed_.wait(lock, [this] { return slots_in_use_ == 0; });
  return stream_.finish();
}

void BackgroundDigest::digest_runs() {
  bool more = true;  // the stream still takes blocks
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;
    std::unique_ptr<Run> run = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    // Once add() returns false, later runs skip this loop but still free their slots, so add_run()
    // and finish() cannot wait forever.
    for (uint32_t i = 0; i < run->count && more; ++i) {
      // With index 40 and count 3, blocks 40 and 41 go in as NONE and only 42 carries rc and
      // detail.
      const bool last = i + 1 == run->count;
      const image_digest::DigestBlock block{
          run->index + i, std::span<const uint8_t>(run->bytes).subspan(std::size_t{i} * run->block_bytes, run->block_bytes),
          last ? run->rc : DISKIMAGE_ERR_NONE, last ? std::string_view(run->detail) : std::string_view()};
      more = stream_.add(block);
    }
    lock.lock();
    spare_.push_back(std::move(run));
    --slots_in_use_;
    changed_.notify_all();
  }
}

}  // namespace dsktool
