/*
 * Runs jobs on two independent lanes: submit() files a job under its owner, and work() takes one
 * job from the owner at the front of `turns`, sending an owner with more jobs to the back.
 */
#include "worker_pool.h"

#include <algorithm>

namespace dsktool::serve {

WorkerPool::WorkerPool(unsigned short_threads, unsigned long_threads) {
  start(short_, short_threads);
  start(long_, long_threads);
}

void WorkerPool::start(Lane &lane, unsigned threads) {
  threads = std::max(1u, threads);
  lane.threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) lane.threads.emplace_back([this, &lane] { work(lane); });
}

WorkerPool::~WorkerPool() {
  // Both lanes are told to stop before either is joined, so they drain side by side.
  for (Lane *lane : {&short_, &long_}) {
    {
      const std::lock_guard<std::mutex> lock(lane->mutex);
      lane->stopping = true;
    }
    lane->ready.notify_all();
  }
  for (Lane *lane : {&short_, &long_})
    for (std::thread &t : lane->threads) t.join();
}

void WorkerPool::submit(std::function<void()> job, const void *owner, JobLength length) {
  Lane &lane = length == JobLength::short_job ? short_ : long_;
  // Counted before it is queued, so that idle() cannot miss a waiting job.
  busy_.fetch_add(1, std::memory_order_acq_rel);
  {
    const std::lock_guard<std::mutex> lock(lane.mutex);
    auto &queue = lane.jobs[owner];
    // An owner stands in `turns` once, however many jobs it has: a1, a2, b1 are taken as a1, b1,
    // a2.
    if (queue.empty()) lane.turns.push_back(owner);
    queue.push_back(std::move(job));
  }
  lane.ready.notify_one();
}

void WorkerPool::work(Lane &lane) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(lane.mutex);
      lane.ready.wait(lock, [&lane] { return lane.stopping || !lane.turns.empty(); });
      if (lane.turns.empty()) return;  // stopping, and nothing left to run
      const void *owner = lane.turns.front();
      lane.turns.pop_front();
      auto found = lane.jobs.find(owner);
      job = std::move(found->second.front());
      found->second.pop_front();
      if (found->second.empty())
        lane.jobs.erase(found);
      else
        lane.turns.push_back(owner);  // its next job waits for the others' turns
    }
    job();
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace dsktool::serve
