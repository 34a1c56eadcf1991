#include "background_digest.h"

namespace dsktool {

BackgroundDigest::BackgroundDigest(diskimage_handle *handle)
    : stream_(handle), worker_([this] { digest_runs(); }) {}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void BackgroundDigest::start(uint32_t index, uint32_t count, std::span<const uint8_t> data,
                             std::size_t block_bytes, diskimage_error rc, std::string_view detail) {
  {
    std::lock_guard lock(mutex_);
    index_ = index;
    count_ = count;
    data_ = data;
    block_bytes_ = block_bytes;
    rc_ = rc;
    detail_ = detail;
    pending_ = true;
  }
  changed_.notify_all();
}

void BackgroundDigest::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
}

image_digest::DigestCheck BackgroundDigest::finish() {
  wait();
  return stream_.finish();
}

void BackgroundDigest::digest_runs() {
  bool more = true;  // the stream still takes blocks
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;
    const uint32_t index = index_, count = count_;
    const std::span<const uint8_t> data = data_;
    const std::size_t block_bytes = block_bytes_;
    const diskimage_error rc = rc_;
    const std::string_view detail = detail_;
    lock.unlock();
    for (uint32_t i = 0; i < count && more; ++i) {
      const bool last = i + 1 == count;
      image_digest::DigestBlock block{index + i, data.subspan(std::size_t{i} * block_bytes, block_bytes),
                                      last ? rc : DISKIMAGE_ERR_NONE, last ? detail : std::string_view()};
      more = stream_.add(block);
    }
    lock.lock();
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace dsktool
