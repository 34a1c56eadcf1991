// Where requests run: an Executor takes jobs; the WorkerPool runs them on
// a fixed set of threads, the InlineExecutor at once on the caller's.
#ifndef DSKTOOL_SERVE_WORKER_POOL_H
#define DSKTOOL_SERVE_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dsktool::serve {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void submit(std::function<void()> job) = 0;
  // True when no job is queued or running: a short job may then run on
  // the caller's thread at once, saving the hand-over to a worker and back.
  virtual bool idle() const = 0;
};

// Runs each job before submit() returns (tests, the fuzz target).
class InlineExecutor final : public Executor {
 public:
  void submit(std::function<void()> job) override { job(); }
  bool idle() const override { return true; }
};

class WorkerPool final : public Executor {
 public:
  explicit WorkerPool(unsigned threads);
  // Runs the jobs still queued, then joins the threads.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  void submit(std::function<void()> job) override;
  bool idle() const override { return busy_.load(std::memory_order_acquire) == 0; }

 private:
  void work();

  std::atomic<unsigned> busy_{0};  // jobs queued or running
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dsktool::serve

#endif
