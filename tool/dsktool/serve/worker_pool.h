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

// How long a job runs: short ones (reads of a few blocks) and the rest
// (longer reads that inflate many blocks, writes, commits to storage).
enum class JobLength { short_job, long_job };

class Executor {
 public:
  virtual ~Executor() = default;
  // `owner` names whose job it is (a connection): owners take turns, so
  // that one with many jobs queued does not hold back the others.
  virtual void submit(std::function<void()> job, const void *owner,
                      JobLength length = JobLength::long_job) = 0;
  // True when no job is queued or running: a short job may then run on
  // the caller's thread at once, saving the hand-over to a worker and back.
  virtual bool idle() const = 0;
};

// Runs each job before submit() returns (tests, the fuzz target).
class InlineExecutor final : public Executor {
 public:
  void submit(std::function<void()> job, const void *, JobLength) override { job(); }
  bool idle() const override { return true; }
};

// Two lanes of threads, each with its own queue and lock: short jobs on
// few threads, since many jobs a few microseconds long spend their time
// handing over through the lock (four connections of random 4 KiB reads at
// depth 16 run three times as fast on 4 threads as on 8); long jobs on
// more, since inflating a sequential stream keeps every thread busy.
class WorkerPool final : public Executor {
 public:
  WorkerPool(unsigned short_threads, unsigned long_threads);
  // Runs the jobs still queued, then joins the threads.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  void submit(std::function<void()> job, const void *owner, JobLength length) override;
  bool idle() const override { return busy_.load(std::memory_order_acquire) == 0; }

 private:
  struct Lane {
    std::mutex mutex;
    std::condition_variable ready;
    // Each owner's jobs in order, and the owners with jobs, in turn.
    std::map<const void *, std::deque<std::function<void()>>> jobs;
    std::deque<const void *> turns;
    bool stopping = false;
    std::vector<std::thread> threads;
  };
  void start(Lane &lane, unsigned threads);
  void work(Lane &lane);

  std::atomic<unsigned> busy_{0};  // jobs queued or running, both lanes
  Lane short_;
  Lane long_;
};

}  // namespace dsktool::serve

#endif
