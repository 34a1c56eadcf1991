#include "diskimage/compress_pool.h"

namespace diskimage {

compress_pool::compress_pool(unsigned workers, uint32_t block_bytes, unsigned window) {
  for (unsigned k = 0; k < window; ++k) {
    auto s = std::make_unique<slot>();
    s->data.resize(block_bytes);
    s->out.resize(block_bytes);
    slots_.push_back(std::move(s));
  }
  for (unsigned k = 0; k < workers; ++k) codecs_.push_back(std::make_unique<deflater>());
}

compress_pool::~compress_pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread &t : threads_) t.join();
}

diskimage_error compress_pool::start() {
  for (auto &codec : codecs_)
    if (diskimage_error rc = codec->init(); rc) return rc;
  for (auto &codec : codecs_) threads_.emplace_back([this, c = codec.get()] { run(*c); });
  return DISKIMAGE_ERR_NONE;
}

void compress_pool::submit(slot &s) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s.done = false;
    queue_.push_back(&s);
  }
  work_ready_.notify_one();
}

void compress_pool::finish_here(slot &s) {
  std::lock_guard<std::mutex> lock(mutex_);
  s.done = true;
}

void compress_pool::wait(slot &s) {
  std::unique_lock<std::mutex> lock(mutex_);
  slot_done_.wait(lock, [&] { return s.done; });
}

bool compress_pool::ready(slot &s) {
  std::lock_guard<std::mutex> lock(mutex_);
  return s.done;
}

void compress_pool::run(deflater &codec) {
  for (;;) {
    slot *s = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      s = queue_.front();
      queue_.pop_front();
    }
    uint32_t length = 0;
    const diskimage_error rc = codec.encode(s->data, s->out, length);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      s->rc = rc;
      s->length = length;
      s->kind = length != 0 ? form::compressed : form::raw;
      s->done = true;
    }
    slot_done_.notify_all();
  }
}

}  // namespace diskimage
