// A small pool of sleeping workers that share batches of tasks.
#include "diskimage/write_workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace diskimage {
namespace {

// One run_parallel() call's tasks: claimed by index, counted when done.
struct batch {
  const std::function<void(size_t)> *task;
  size_t count;
  std::atomic<size_t> next{0};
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start_workers();
      queue_.push_back(&b);
    }
    work_.notify_all();
    const size_t mine = drain(b);
    std::unique_lock<std::mutex> lock(mutex_);
    b.done += mine;
    // Wait for the tasks still running on workers, and for every worker
    // to have let go of the batch.
    b.finished.wait(lock, [&] { return b.done == b.count && b.users == 0; });
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &b), queue_.end());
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
  // Runs tasks of `b` until none is left to claim; returns how many.
  static size_t drain(batch &b) {
    size_t ran = 0;
    for (size_t i; (i = b.next.fetch_add(1)) < b.count; ++ran) (*b.task)(i);
    return ran;
  }

  void start_workers() {
    if (started_) return;
    started_ = true;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    try {
      for (unsigned k = 1; k < cores; ++k) threads_.emplace_back([this] { work(); });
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

}  // namespace diskimage
