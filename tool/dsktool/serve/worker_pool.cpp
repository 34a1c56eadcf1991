#include "worker_pool.h"

#include <algorithm>

namespace dsktool::serve {

WorkerPool::WorkerPool(unsigned threads) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> job, const void *owner) {
  busy_.fetch_add(1, std::memory_order_acq_rel);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto &queue = jobs_[owner];
    if (queue.empty()) turns_.push_back(owner);
    queue.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
      if (turns_.empty()) return;  // stopping, and nothing left to run
      const void *owner = turns_.front();
      turns_.pop_front();
      auto found = jobs_.find(owner);
      job = std::move(found->second.front());
      found->second.pop_front();
      if (found->second.empty())
        jobs_.erase(found);
      else
        turns_.push_back(owner);  // its next job waits for the others' turns
    }
    job();
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace dsktool::serve
