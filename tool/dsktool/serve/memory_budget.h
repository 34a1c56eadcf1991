// One budget of memory for the whole server: the bytes of replies queued
// for sending and of write payloads in flight.  A connection reserves what
// a request will need before it reads or runs it; when the budget, or the
// connection's share of it, is spent, the connection stops being read
// until what it holds has drained.
#ifndef DSKTOOL_SERVE_MEMORY_BUDGET_H
#define DSKTOOL_SERVE_MEMORY_BUDGET_H

#include <atomic>
#include <cstddef>

namespace dsktool::serve {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t total) : total_(total) {}

  // Reserves `bytes` for a connection that holds `held` already, or
  // returns false.  A connection may take up to its share (the total
  // divided among the connections) and always one request when it holds
  // nothing; requests larger than a share may use only three quarters of
  // the total together, so that small requests of others still find room.
  bool try_reserve(size_t bytes, size_t held);
  void release(size_t bytes);
  // Counts `bytes` without refusing: small replies that must be queued.
  void take(size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }

  // A connection's share; below it, the connection is read.
  size_t share() const;
  void add_connection() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void remove_connection() { connections_.fetch_sub(1, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // Connections holding a request until the budget has room: while there
  // are any, every release is worth a retry.
  void add_waiter() { waiters_.fetch_add(1, std::memory_order_relaxed); }
  void remove_waiter() { waiters_.fetch_sub(1, std::memory_order_relaxed); }
  bool has_waiters() const { return waiters_.load(std::memory_order_relaxed) > 0; }
  size_t total() const { return total_; }
  // Grows on every release: a blocked connection retries when it changed.
  unsigned long releases() const { return releases_.load(std::memory_order_acquire); }

 private:
  const size_t total_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> connections_{0};
  std::atomic<unsigned long> releases_{0};
  std::atomic<int> waiters_{0};
};

}  // namespace dsktool::serve

#endif
