// The blocks a handle stored in the fast form (raw, not yet deflated at its
// level), in memory only: one bit a block, and their count.
//
// A handle's set is changed under its exclusive lock and read under a share
// of it (handle.h).  It only ever says which blocks are worth deflating:
// whether a block may be recompressed is decided by its map entry, under
// the exclusive lock (recompress.cpp).
#ifndef DISKIMAGE_FAST_BLOCK_SET_H
#define DISKIMAGE_FAST_BLOCK_SET_H

#include <bit>
#include <cassert>
#include <cstdint>
#include <vector>

namespace diskimage {

class fast_block_set {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Sizes the set for `total` blocks; a no-op once sized.  May throw
  // std::bad_alloc.
  void prepare(uint32_t total) {
    if (words_.empty()) words_.assign((uint64_t{total} + 63) / 64, 0);
  }

  // Records that a write stored block `b`, fast or not (a fast one in a
  // prepared set).  Every call counts in stores().
  void note_store(uint32_t b, bool fast) {
    ++stores_;
    assert(!fast || !words_.empty());
    if (words_.empty()) return;
    set(b, fast);
  }

  // Marks block `b` fast or not, without counting a store.
  void set(uint32_t b, bool fast) {
    if (words_.empty()) return;
    uint64_t &word = words_[b / 64];
    const uint64_t bit = uint64_t{1} << (b % 64);
    if (((word & bit) != 0) == fast) return;
    word ^= bit;
    count_ += fast ? 1 : -1;
  }

  bool contains(uint32_t b) const {
    return b / 64 < words_.size() && (words_[b / 64] >> (b % 64) & 1) != 0;
  }

  // The first block from `b` on in the set, or kNone.
  uint32_t next(uint32_t b) const {
    for (uint64_t w = b / 64; w < words_.size(); ++w) {
      const uint64_t bits = words_[w] & (w == b / 64 ? ~uint64_t{0} << (b % 64) : ~uint64_t{0});
      if (bits != 0) return static_cast<uint32_t>(w * 64 + std::countr_zero(bits));
    }
    return kNone;
  }

  uint32_t count() const { return count_; }

  // The stores written so far: unchanged between two moments, no write
  // stored a block between them.
  uint64_t stores() const { return stores_; }

  // Where the next recompression slice starts looking.
  uint32_t cursor = 0;

 private:
  std::vector<uint64_t> words_;
  uint32_t count_ = 0;
  uint64_t stores_ = 0;
};

}  // namespace diskimage

#endif
