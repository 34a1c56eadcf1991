// A bounded window of batches worked on by a few threads and collected in
// the order they were submitted.
//
// The calling thread takes a free batch, fills it and submits it; workers
// each take the oldest submitted batch nobody works on yet and run the work
// function on it; the calling thread collects finished batches strictly in
// submission order and releases each one for reuse.  At most `window`
// batches exist, so memory stays bounded whatever the input's size.  With no
// worker threads the work runs inside submit(), on the calling thread.
//
// Only the calling thread may call the public members.  A batch is touched
// by the calling thread until submitted, then by one worker until finished,
// then by the calling thread again until released.
#ifndef DSKTOOL_ORDERED_WORKERS_H
#define DSKTOOL_ORDERED_WORKERS_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dsktool {

template <typename Batch>
class OrderedWorkers {
 public:
  using Work = std::function<void(Batch &)>;

  // `window` batches (at least 1) made by `make`; `threads` workers (0: the
  // work runs in submit()).
  OrderedWorkers(unsigned threads, std::size_t window, const std::function<Batch()> &make, Work work)
      : work_(std::move(work)) {
    if (window == 0) window = 1;
    for (std::size_t k = 0; k < window; ++k) slots_.push_back(Slot{make(), State::free});
    for (unsigned k = 0; k < threads; ++k) threads_.emplace_back([this] { run(); });
  }
  OrderedWorkers(const OrderedWorkers &) = delete;
  OrderedWorkers &operator=(const OrderedWorkers &) = delete;
  ~OrderedWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    submitted_cv_.notify_all();
    for (std::thread &t : threads_) t.join();
  }

  // True when a batch is free to fill (the window is not full).
  bool can_submit() const { return in_flight_ < slots_.size(); }
  // The batch to fill next; only while can_submit().
  Batch &next_free() { return slots_[(first_ + in_flight_) % slots_.size()].batch; }
  // Hands next_free() to the workers.
  void submit() {
    Slot &s = slots_[(first_ + in_flight_) % slots_.size()];
    ++in_flight_;
    if (threads_.empty()) {
      work_(s.batch);
      s.state = State::done;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      s.state = State::submitted;
      ++submitted_;
    }
    submitted_cv_.notify_one();
  }

  // Batches submitted and not yet released.
  std::size_t in_flight() const { return in_flight_; }
  // Waits for the oldest submitted batch; only while in_flight() > 0.
  Batch &oldest() {
    Slot &s = slots_[first_];
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [&] { return s.state == State::done; });
    return s.batch;
  }
  // Frees the oldest batch, which oldest() returned.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[first_].state = State::free;
    }
    first_ = (first_ + 1) % slots_.size();
    --in_flight_;
  }

 private:
  enum class State { free, submitted, working, done };
  struct Slot {
    Batch batch;
    State state;
  };

  void run() {
    std::size_t next = 0;  // slots are taken in submission order, round the ring
    for (;;) {
      Slot *s = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        submitted_cv_.wait(lock, [&] { return stopping_ || submitted_ > 0; });
        if (stopping_) return;
        // The oldest submitted slot: the taker's position is shared.
        next = take_;
        while (slots_[next].state != State::submitted) next = (next + 1) % slots_.size();
        take_ = (next + 1) % slots_.size();
        s = &slots_[next];
        s->state = State::working;
        --submitted_;
      }
      work_(s->batch);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        s->state = State::done;
      }
      done_cv_.notify_one();  // only the calling thread waits on it
    }
  }

  Work work_;
  std::vector<Slot> slots_;
  std::size_t first_ = 0;      // the oldest slot in flight (calling thread only)
  std::size_t in_flight_ = 0;  // calling thread only
  std::mutex mutex_;
  std::condition_variable submitted_cv_;
  std::condition_variable done_cv_;
  std::size_t submitted_ = 0;  // slots submitted and not yet taken
  std::size_t take_ = 0;       // where workers look for the next one
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dsktool

#endif
