// Where requests run: an Executor takes jobs; the WorkerPool runs them on
// a fixed set of threads, the InlineExecutor at once on the caller's.
#ifndef DSKTOOL_SERVE_WORKER_POOL_H
#define DSKTOOL_SERVE_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dsktool::serve {

class Executor {
 public:
  virtual ~Executor() = default;
  // `owner` names whose job it is (a connection): owners take turns, so
  // that one with many jobs queued does not hold back the others.
  virtual void submit(std::function<void()> job, const void *owner) = 0;
  // True when no job is queued or running: a short job may then run on
  // the caller's thread at once, saving the hand-over to a worker and back.
  virtual bool idle() const = 0;
};

// Runs each job before submit() returns (tests, the fuzz target).
class InlineExecutor final : public Executor {
 public:
  void submit(std::function<void()> job, const void *) override { job(); }
  bool idle() const override { return true; }
};

class WorkerPool final : public Executor {
 public:
  explicit WorkerPool(unsigned threads);
  // Runs the jobs still queued, then joins the threads.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  void submit(std::function<void()> job, const void *owner) override;
  bool idle() const override { return busy_.load(std::memory_order_acquire) == 0; }

 private:
  void work();

  std::atomic<unsigned> busy_{0};  // jobs queued or running
  std::mutex mutex_;
  std::condition_variable ready_;
  // Each owner's jobs in order, and the owners with jobs, in turn.
  std::map<const void *, std::deque<std::function<void()>>> jobs_;
  std::deque<const void *> turns_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dsktool::serve

#endif
