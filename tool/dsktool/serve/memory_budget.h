// One budget of memory for the whole server: the bytes of replies queued
// for sending and of write payloads in flight.  Every byte a connection
// queues for its client counts, whether reserved before a request runs or
// taken for a small reply (an option reply, a refusal) that cannot be put
// off.  Requests are reserved within a connection's share, the total
// divided among the open connections; small replies within its cap, the
// total divided by the most connections the server takes, fixed.  A
// connection that finds no room stops being read until what it holds has
// drained.
//
// Write payloads (the data of writes in flight, queued or being stored)
// have a limit of their own within the total: what keeps the threads that
// store them busy, two merged calls each.  More queued would only wait in
// memory.  A write always goes when no write data is held at all, however
// long it is.
#ifndef DSKTOOL_SERVE_MEMORY_BUDGET_H
#define DSKTOOL_SERVE_MEMORY_BUDGET_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dsktool::serve {

class MemoryBudget {
 public:
  // `total` bytes shared among at most `max_connections` connections, write
  // payloads `write_limit` bytes of it at most.
  explicit MemoryBudget(size_t total, size_t max_connections = 1, size_t write_limit = SIZE_MAX);

  // Reserves `bytes` for a connection that holds `held` already, or
  // returns false; `payload` of the bytes are write data.  A connection may
  // take up to its share, and always one request when it holds nothing.
  // Requests larger than a share, and requests of connections that already
  // hold something, may use only three quarters of the total together: a
  // client that holds nothing still finds room for its request while
  // others keep theirs unread.
  bool try_reserve(size_t bytes, size_t held, size_t payload = 0);
  // Gives back `bytes`, `payload` of them write data.
  void release(size_t bytes, size_t payload = 0);

  // Whether a small reply of up to `bytes` fits now.  Small replies of all
  // connections together stay within half of the total, so that queued
  // refusals and option replies never crowd out the requests of others.
  bool small_reply_fits(size_t bytes) const;
  // Counts the bytes of a small reply that small_reply_fits() allowed.
  void take_small(size_t bytes);
  void release_small(size_t bytes);

  // A connection's cap: the small replies it may hold before it stops
  // being read.
  size_t cap() const { return cap_; }
  // A connection's share of the total for its requests.
  size_t share() const;
  void add_connection() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void remove_connection() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  size_t connections() const { return connections_.load(std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t write_payload() const { return writes_.load(std::memory_order_relaxed); }
  // Connections holding a request until the budget has room: while there
  // are any, every release is worth a retry.
  void add_waiter() { waiters_.fetch_add(1, std::memory_order_relaxed); }
  void remove_waiter() { waiters_.fetch_sub(1, std::memory_order_relaxed); }
  bool has_waiters() const { return waiters_.load(std::memory_order_relaxed) > 0; }
  size_t total() const { return total_; }
  size_t write_limit() const { return write_limit_; }
  // Grows on every release: a blocked connection retries when it changed.
  unsigned long releases() const { return releases_.load(std::memory_order_acquire); }

 private:
  bool take_write_payload(size_t payload);

  const size_t total_;
  const size_t cap_;
  const size_t write_limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> writes_{0};  // the part of used_ that is write data
  std::atomic<size_t> small_{0};  // the part of used_ taken by small replies
  std::atomic<size_t> connections_{0};
  std::atomic<unsigned long> releases_{0};
  std::atomic<int> waiters_{0};
};

}  // namespace dsktool::serve

#endif
