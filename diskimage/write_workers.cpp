// A small pool of sleeping workers that share batches of tasks.
#include "diskimage/write_workers.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "diskimage/usable_processors.h"

namespace diskimage {
namespace {

// The workers carry a name of their own (in ps -L, top, /proc/PID/task),
// set by the thread that starts them: a worker has it before the call that
// started it returns.
void name_worker(std::thread &t) {
#if defined(__linux__)
  pthread_setname_np(t.native_handle(), "dsk-deflate");
#else
  (void)t;
#endif
}

// One call's tasks: claimed by index, counted when done.  For an ordered
// run, `ready` flags each finished task for the caller, and `skip` (set
// when the caller stops consuming) makes the tasks not yet started no-ops.
struct batch {
  const std::function<void(size_t)> *task;
  size_t count;
  std::atomic<size_t> next{0};
  std::atomic<uint8_t> *ready = nullptr;
  std::atomic<bool> skip{false};
  size_t done = 0;   // tasks finished; under the pool's mutex
  unsigned users = 0;  // workers holding the batch; under the pool's mutex
  std::condition_variable finished;
};

class pool {
 public:
  static pool &instance() {
    static pool p;
    return p;
  }

  void run(size_t count, const std::function<void(size_t)> &task) {
    batch b;
    b.task = &task;
    b.count = count;
    publish(b);
    finish(b, drain(b));
  }

  // Consumes the results in order on the calling thread while the workers
  // run the tasks; the caller runs a task itself only when the result it
  // waits for has not been claimed yet.
  bool run_in_order(size_t count, const std::function<void(size_t)> &task,
                    const std::function<bool(size_t)> &consume) {
    const auto ready = std::make_unique<std::atomic<uint8_t>[]>(count);
    batch b;
    b.task = &task;
    b.count = count;
    b.ready = ready.get();
    publish(b);
    size_t mine = 0;
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
      while (ready[i].load(std::memory_order_acquire) == 0) {
        // Task i not claimed yet: run it here (a worker may take it first,
        // and then this thread runs the next one).  Otherwise wait for it.
        if (b.next.load() <= i) {
          if (const size_t j = b.next.fetch_add(1); j < count) {
            run_one(b, j);
            ++mine;
          }
          continue;
        }
        ready[i].wait(0, std::memory_order_acquire);
      }
      ok = consume(i);
    }
    if (!ok) b.skip.store(true);
    finish(b, mine + drain(b));
    return ok;
  }

  ~pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread &t : threads_) t.join();
  }

 private:
  void publish(batch &b) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start_workers();
      queue_.push_back(&b);
    }
    work_.notify_all();
  }

  // Waits for the tasks still running on workers, and for every worker to
  // have let go of the batch; `mine` tasks ran on the calling thread.
  void finish(batch &b, size_t mine) {
    std::unique_lock<std::mutex> lock(mutex_);
    b.done += mine;
    b.finished.wait(lock, [&] { return b.done == b.count && b.users == 0; });
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &b), queue_.end());
  }

  static void run_one(batch &b, size_t i) {
    if (!b.skip.load(std::memory_order_relaxed)) (*b.task)(i);
    if (b.ready != nullptr) {
      b.ready[i].store(1, std::memory_order_release);
      b.ready[i].notify_one();
    }
  }

  // Runs tasks of `b` until none is left to claim; returns how many.
  static size_t drain(batch &b) {
    size_t ran = 0;
    for (size_t i; (i = b.next.fetch_add(1)) < b.count; ++ran) run_one(b, i);
    return ran;
  }

  // One worker fewer than the processors this process may run on: a
  // server pinned to three cores gets two, not one per core of the
  // machine, each with a compressor of its own.
  void start_workers() {
    if (started_) return;
    started_ = true;
    const unsigned cores = usable_processors();
    try {
      for (unsigned k = 1; k < cores; ++k) name_worker(threads_.emplace_back([this] { work(); }));
    } catch (const std::system_error &) {
      // Fewer workers; the calling thread does the rest.
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      batch *b = nullptr;
      work_.wait(lock, [&] {
        if (stopping_) return true;
        for (batch *q : queue_)
          if (q->next.load() < q->count) {
            b = q;
            return true;
          }
        return false;
      });
      if (b == nullptr) return;  // stopping
      ++b->users;
      lock.unlock();
      const size_t ran = drain(*b);
      lock.lock();
      b->done += ran;
      --b->users;
      if (b->done == b->count && b->users == 0) b->finished.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<batch *> queue_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace

void run_parallel(size_t count, const std::function<void(size_t)> &task) {
  if (count == 0) return;
  if (count == 1) {
    task(0);
    return;
  }
  pool::instance().run(count, task);
}

bool run_in_order(size_t count, const std::function<void(size_t)> &task,
                  const std::function<bool(size_t)> &consume) {
  if (count == 0) return true;
  if (count == 1) {
    task(0);
    return consume(0);
  }
  return pool::instance().run_in_order(count, task, consume);
}

}  // namespace diskimage
