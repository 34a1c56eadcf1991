#include "memory_budget.h"

#include <algorithm>

namespace dsktool::serve {

size_t MemoryBudget::share() const {
  const size_t connections = std::max<size_t>(1, connections_.load(std::memory_order_relaxed));
  return total_ / connections;
}

bool MemoryBudget::try_reserve(size_t bytes, size_t held) {
  const size_t share_now = share();
  if (held > 0 && held + bytes > share_now) return false;
  const size_t limit = bytes > share_now ? total_ / 4 * 3 : total_;
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit || used > limit - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::release(size_t bytes) {
  if (bytes == 0) return;
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  releases_.fetch_add(1, std::memory_order_release);
}

}  // namespace dsktool::serve
