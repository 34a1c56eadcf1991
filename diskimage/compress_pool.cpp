#include "diskimage/compress_pool.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace diskimage {

compress_pool::compress_pool(unsigned workers, uint32_t block_bytes, unsigned window)
    : workers_(workers),
      // Runs of up to 8 blocks, as long as every worker still gets two runs
      // of the window.
      run_blocks_(std::clamp(window / std::max(1u, 2 * workers), 1u, 8u)) {
  for (unsigned k = 0; k < window; ++k) {
    auto s = std::make_unique<slot>();
    s->data.resize(block_bytes);
    s->out.resize(block_bytes);
    slots_.push_back(std::move(s));
  }
}

compress_pool::~compress_pool() { stop(); }

namespace {

// Sets a tag and wakes whoever sleeps on it.  Taking the slot's mutex
// between the store and the notification means a sleeper cannot test the
// tag, miss the store and then fall asleep.
void set_tag(compress_pool::slot &s, std::atomic<uint32_t> &tag, uint32_t value,
             std::condition_variable &cv) {
  tag.store(value, std::memory_order_release);
  { std::lock_guard<std::mutex> lock(s.mutex); }
  cv.notify_all();
}

// Polls a condition for a short while before the caller goes to sleep:
// the next block usually arrives within microseconds, and waking a
// sleeping thread costs the publishing thread far more than that.
template <typename Condition>
bool spin_until(Condition &&condition) {
  for (int k = 0; k < 200; ++k) {
    if (condition()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return condition();
}

// On a machine with every core deflating, the reading and digesting
// threads are the ones everything else waits for: workers yield to them.
void lower_own_priority() {
#if defined(__linux__)
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
#endif
}

}  // namespace

void compress_pool::stop() {
  stopping_.store(true);
  for (auto &s : slots_) set_tag(*s, s->filled_tag, UINT32_MAX, s->filled);
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  if (digest_thread_.joinable()) digest_thread_.join();
}

diskimage_error compress_pool::start(const compressor_choice &codec, md5_context *digest) {
  for (unsigned k = 0; k < workers_; ++k) {
    std::unique_ptr<block_compressor> c;
    if (diskimage_error rc = make_block_compressor(codec, c); rc) return rc;
    codecs_.push_back(std::move(c));
  }
  for (auto &c : codecs_) threads_.emplace_back([this, w = c.get()] { run(*w); });
  if (digest != nullptr) digest_thread_ = std::thread([this, digest] { run_digest(*digest); });
  return DISKIMAGE_ERR_NONE;
}

void compress_pool::wait_digested(slot &s) {
  const uint32_t tag = s.index + 1;
  if (!digest_thread_.joinable() || s.digested_tag.load(std::memory_order_acquire) == tag) return;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.digested.wait(lock, [&] { return s.digested_tag.load(std::memory_order_acquire) == tag; });
}

void compress_pool::finish_digest(uint32_t count) {
  if (!digest_thread_.joinable()) return;
  digest_end_.store(count);
  slot &s = at(count);  // where the digest thread waits for block `count`
  { std::lock_guard<std::mutex> lock(s.mutex); }
  s.filled.notify_all();
  digest_thread_.join();
}

void compress_pool::run_digest(md5_context &digest) {
  for (uint32_t block = 0;; ++block) {
    slot &s = at(block);
    const auto ready_or_over = [&] {
      return stopping_.load() || digest_end_.load() <= block ||
             s.filled_tag.load(std::memory_order_acquire) / 2 >= block + 1;
    };
    if (!spin_until(ready_or_over)) {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.filled.wait(lock, ready_or_over);
    }
    if (stopping_.load() || digest_end_.load() <= block) return;
    md5_update(&digest, s.data.data(), s.data.size());
    set_tag(s, s.digested_tag, block + 1, s.digested);
  }
}

void compress_pool::publish(slot &s, bool deflate) {
  if (!deflate) s.done_tag.store(s.index + 1, std::memory_order_release);
  set_tag(s, s.filled_tag, (s.index + 1) * 2 + (deflate ? 1 : 0), s.filled);
}

bool compress_pool::ready(const slot &s) const {
  return s.done_tag.load(std::memory_order_acquire) == s.index + 1;
}

void compress_pool::wait(slot &s) {
  const uint32_t tag = s.index + 1;
  if (s.done_tag.load(std::memory_order_acquire) == tag) return;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.finished.wait(lock, [&] { return s.done_tag.load(std::memory_order_acquire) == tag; });
}

void compress_pool::run(block_compressor &codec) {
  lower_own_priority();
  for (;;) {
    const uint32_t first = claimed_.fetch_add(1) * run_blocks_;
    for (uint32_t block = first; block < first + run_blocks_; ++block)
      if (!deflate_block(codec, block)) return;
  }
}

bool compress_pool::deflate_block(block_compressor &codec, uint32_t block) {
  slot &s = at(block);
  const auto published = [&] {
    return stopping_.load() || s.filled_tag.load(std::memory_order_acquire) / 2 >= block + 1;
  };
  if (!spin_until(published)) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.filled.wait(lock, published);
  }
  if (stopping_.load()) return false;
  if (s.filled_tag.load(std::memory_order_acquire) != (block + 1) * 2 + 1) return true;
  uint32_t length = 0;
  s.rc = codec.encode(s.data, s.out, length);
  s.length = length;
  s.kind = length != 0 ? form::compressed : form::raw;
  set_tag(s, s.done_tag, block + 1, s.finished);
  return true;
}

}  // namespace diskimage
