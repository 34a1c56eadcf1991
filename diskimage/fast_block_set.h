// The blocks a handle stored in the fast form (raw, not yet deflated at its
// level), in memory only: one bit a block, and their count.
//
// A handle's set is changed by one thread at a time, under its store_mutex,
// and read from anywhere: a write's choice of form reads it before the
// write takes the handle (write_form.cpp).  So its words and counts are
// atomics, read relaxed.  It only ever says which blocks are worth
// deflating: whether a block may be recompressed is decided by its map
// entry, under store_mutex (recompress.cpp).
#ifndef DISKIMAGE_FAST_BLOCK_SET_H
#define DISKIMAGE_FAST_BLOCK_SET_H

#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <memory>

namespace diskimage {

class fast_block_set {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Sizes the set for `total` blocks; a no-op once sized.  May throw
  // std::bad_alloc.
  void prepare(uint32_t total) {
    if (size_.load(std::memory_order_relaxed) != 0) return;
    const size_t n = (size_t{total} + 63) / 64;
    words_ = std::make_unique<std::atomic<uint64_t>[]>(n);
    for (size_t w = 0; w < n; ++w) words_[w].store(0, std::memory_order_relaxed);
    size_.store(n, std::memory_order_release);  // the words before the size
  }

  // Records that a write stored block `b`, fast or not (a fast one in a
  // prepared set).  Every call counts in stores().
  void note_store(uint32_t b, bool fast) {
    stores_.store(stores_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    assert(!fast || words() != 0);
    set(b, fast);
  }

  // Marks block `b` fast or not, without counting a store.
  void set(uint32_t b, bool fast) {
    if (b / 64 >= words()) return;
    std::atomic<uint64_t> &word = words_[b / 64];
    const uint64_t bits = word.load(std::memory_order_relaxed);
    const uint64_t bit = uint64_t{1} << (b % 64);
    if (((bits & bit) != 0) == fast) return;
    word.store(bits ^ bit, std::memory_order_relaxed);
    count_.store(count_.load(std::memory_order_relaxed) + (fast ? 1 : -1), std::memory_order_relaxed);
  }

  bool contains(uint32_t b) const {
    return b / 64 < words() && (words_[b / 64].load(std::memory_order_relaxed) >> (b % 64) & 1) != 0;
  }

  // The first block from `b` on in the set, or kNone.
  uint32_t next(uint32_t b) const {
    const size_t n = words();
    for (uint64_t w = b / 64; w < n; ++w) {
      const uint64_t bits = words_[w].load(std::memory_order_relaxed) &
                            (w == b / 64 ? ~uint64_t{0} << (b % 64) : ~uint64_t{0});
      if (bits != 0) return static_cast<uint32_t>(w * 64 + std::countr_zero(bits));
    }
    return kNone;
  }

  uint32_t count() const { return count_.load(std::memory_order_relaxed); }

  // The stores written so far: unchanged between two moments, no write
  // stored a block between them.
  uint64_t stores() const { return stores_.load(std::memory_order_relaxed); }

  // Where the next recompression slice starts looking (store_mutex).
  uint32_t cursor = 0;

 private:
  size_t words() const { return size_.load(std::memory_order_acquire); }

  std::unique_ptr<std::atomic<uint64_t>[]> words_;  // size_ of them, once prepared
  std::atomic<size_t> size_{0};
  std::atomic<uint32_t> count_{0};
  std::atomic<uint64_t> stores_{0};
};

}  // namespace diskimage

#endif
