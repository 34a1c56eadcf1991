/*
 * Keeps the accounts in atomic counters without a lock: used_ is the sum, and writes_ and small_
 * count parts of it. A reservation is entered in used_ first, then checked against the write
 * limit, and taken back if that refuses. Giving bytes back advances releases_, which blocked
 * connections watch.
 */
#include "memory_budget.h"

#include <algorithm>

namespace dsktool::serve {

MemoryBudget::MemoryBudget(size_t total, size_t max_connections, size_t write_limit)
    : total_(total), cap_(total / std::max<size_t>(1, max_connections)), write_limit_(write_limit) {}

size_t MemoryBudget::share() const {
  return total_ / std::max<size_t>(1, connections_.load(std::memory_order_relaxed));
}

bool MemoryBudget::take_write_payload(size_t payload) {
  size_t writes = writes_.load(std::memory_order_relaxed);
  do {
    // With a limit of 100 and 70 held, 30 more fit and 31 do not. Testing `payload` against the
    // limit first keeps the subtraction from wrapping.
    if (writes > 0 && (payload > write_limit_ || writes > write_limit_ - payload)) return false;
  } while (!writes_.compare_exchange_weak(writes, writes + payload, std::memory_order_relaxed));
  return true;
}

bool MemoryBudget::try_reserve(size_t bytes, size_t held, size_t payload) {
  const size_t share_now = share();
  if (held > 0 && held + bytes > share_now) return false;
  // With a total of 1000 and four connections a share is 250: a connection holding nothing may
  // fill the total with a request of 200, but one of 300 must keep the sum within 750.
  const size_t limit = held == 0 && bytes <= share_now ? total_ : total_ / 4 * 3;
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit || used > limit - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  // The write data last: a refusal here means other write data is held,
  // and its release is the retry's cue.
  if (payload > 0 && !take_write_payload(payload)) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void MemoryBudget::release(size_t bytes, size_t payload) {
  if (bytes == 0) return;
  if (payload > 0) writes_.fetch_sub(payload, std::memory_order_relaxed);
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  releases_.fetch_add(1, std::memory_order_release);
}

bool MemoryBudget::small_reply_fits(size_t bytes) const {
  const size_t used = used_.load(std::memory_order_relaxed);
  const size_t small = small_.load(std::memory_order_relaxed);
  return used <= total_ && bytes <= total_ - used && small <= total_ / 2 &&
         bytes <= total_ / 2 - small;
}

void MemoryBudget::take_small(size_t bytes) {
  small_.fetch_add(bytes, std::memory_order_relaxed);
  used_.fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::release_small(size_t bytes) {
  if (bytes == 0) return;
  small_.fetch_sub(bytes, std::memory_order_relaxed);
  // Goes through release() so that freed small replies also prompt a retry.
  release(bytes);
}

}  // namespace dsktool::serve
