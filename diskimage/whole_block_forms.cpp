// Early deflating of the whole blocks of a write (whole_block_forms.h).
#include "diskimage/whole_block_forms.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <shared_mutex>

#include "diskimage/block_store.h"
#include "diskimage/write_form.h"
#include "diskimage/write_workers.h"

namespace diskimage {
namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;

// This thread's compressor of the choice, made on its first use and kept
// for the thread's life: one per codec and level, so that handles with
// different choices share the workers without setting codecs up again.
diskimage_error thread_compressor(const compressor_choice &choice, block_compressor *&out) {
  constexpr int kLevels = 13;  // 0 (the default) to 12
  thread_local std::unique_ptr<block_compressor> made[2][kLevels];
  std::unique_ptr<block_compressor> &slot = made[choice.codec][choice.level];
  if (!slot) {
    if (diskimage_error rc = make_block_compressor(choice, slot); rc)
      return rc == DISKIMAGE_ERR_NO_MEMORY ? rc : DISKIMAGE_ERR_DEFLATE_FAILED;
  }
  out = slot.get();
  return DISKIMAGE_ERR_NONE;
}

bool all_zero(const uint8_t *p, size_t n) {
  return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

}  // namespace

diskimage_error encode_block(const compressor_choice &choice, const std::vector<uint8_t> &zero,
                             std::span<const uint8_t> block, std::span<uint8_t> out,
                             block_form &form) {
  form = block_form{};
  if (!zero.empty() && all_zero(block.data(), block.size())) {
    form.zero = true;
    return DISKIMAGE_ERR_NONE;
  }
  block_compressor *codec = nullptr;
  if (diskimage_error rc = thread_compressor(choice, codec); rc) return rc;
  if (diskimage_error rc = codec->encode(block, out, form.length); rc) return rc;
  form.data = out.data();
  return DISKIMAGE_ERR_NONE;
}

block_form fast_form(const std::vector<uint8_t> &zero, std::span<const uint8_t> block) {
  block_form form;
  form.zero = !zero.empty() && all_zero(block.data(), block.size());
  return form;
}

void whole_block_forms::make(diskimage_handle &h, uint64_t first, uint64_t count,
                             const uint8_t *src) {
  forms_.clear();
  fast_ = false;
  // Block size, block count and compression never change on an open
  // handle; the compressor choice and the form are read under the
  // handle's lock.
  if (h.header.compression != DISKIMAGE_COMPRESSION_ZLIB || src == nullptr) return;
  compressor_choice choice;
  {
    std::shared_lock reader(h.lock);
    if (!h.writable) return;
    choice = h.write_deflate;
    fast_ = write_goes_fast(h, first, count);
  }
  const uint32_t per_block = h.header.block_size;
  const uint64_t end = first + count;
  const uint64_t from = (first + per_block - 1) / per_block;  // first whole block
  uint64_t to = std::min<uint64_t>(end / per_block, h.header.total_blocks);
  if (to <= from) return;
  const uint32_t bytes = h.block_bytes();
  to = std::min<uint64_t>(to, from + std::max<uint64_t>(1, kEarlyBytes / bytes));
  const std::vector<uint8_t> &zero = zero_form(h);
  const auto n = static_cast<size_t>(to - from);
  try {
    forms_.resize(n);
    ok_.assign(n, 0);
    first_block_ = from;
    const auto block_at = [&](size_t i) {
      return std::span<const uint8_t>(src + ((from + i) * per_block - first) * kSector, bytes);
    };
    if (fast_) {
      run_parallel(n, [&](size_t i) {
        forms_[i] = fast_form(zero, block_at(i));
        ok_[i] = 1;
      });
      return;
    }
    made_ = std::make_unique_for_overwrite<uint8_t[]>(n * bytes);
    // The time the blocks took to deflate, for the pace.
    std::atomic<int64_t> busy_ns{0};
    const auto task = [&](size_t i) {
      const auto start = write_pace::clock::now();
      const std::span<uint8_t> out(made_.get() + i * bytes, bytes);
      ok_[i] = encode_block(choice, zero, block_at(i), out, forms_[i]) == DISKIMAGE_ERR_NONE;
      busy_ns.fetch_add(std::chrono::nanoseconds(write_pace::clock::now() - start).count(),
                        std::memory_order_relaxed);
    };
    run_parallel(n, task);
    h.pace.note_deflated(uint64_t{n} * bytes, std::chrono::nanoseconds(busy_ns.load()));
  } catch (const std::bad_alloc &) {
    forms_.clear();  // the write deflates its blocks itself
  }
}

const block_form *whole_block_forms::find(uint32_t b) const {
  if (b < first_block_ || b - first_block_ >= forms_.size() || !ok_[b - first_block_]) return nullptr;
  return &forms_[b - first_block_];
}

}  // namespace diskimage
