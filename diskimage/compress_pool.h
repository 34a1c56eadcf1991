// Worker threads that deflate blocks for whole-image compression.
//
// The calling thread fills a slot with a block, submits it, and later
// collects the slots in block order.  Workers only ever touch the slots
// they were handed and their own deflate streams; they never call the
// host's file operations.  Every hand-over goes through one mutex.
#ifndef DISKIMAGE_COMPRESS_POOL_H
#define DISKIMAGE_COMPRESS_POOL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diskimage/codec.h"

namespace diskimage {

class compress_pool {
 public:
  // What a slot's stored form is once the slot is done.
  enum class form { raw, compressed, shared, skipped };

  struct slot {
    std::vector<uint8_t> data;  // the block, block bytes
    std::vector<uint8_t> out;   // its deflated form, when shorter
    uint32_t index = 0;
    uint32_t length = 0;        // of `out` when compressed
    form kind = form::raw;
    diskimage_error rc = DISKIMAGE_ERR_NONE;
    bool done = false;          // its stored form is ready
  };

  compress_pool(unsigned workers, uint32_t block_bytes, unsigned window);
  compress_pool(const compress_pool &) = delete;
  compress_pool &operator=(const compress_pool &) = delete;
  ~compress_pool();  // stops and joins the workers

  // Sets up one deflate stream per worker and starts the threads.
  diskimage_error start();

  unsigned window() const { return static_cast<unsigned>(slots_.size()); }
  slot &at(uint32_t block) { return *slots_[block % slots_.size()]; }

  // Hands a filled slot to the workers.
  void submit(slot &s);
  // Marks a slot done without deflating it (kind already set).
  void finish_here(slot &s);
  // Waits until the slot's stored form is ready.
  void wait(slot &s);
  // True when the slot's stored form is ready, without waiting.
  bool ready(slot &s);

 private:
  void run(deflater &codec);

  std::vector<std::unique_ptr<slot>> slots_;
  std::vector<std::unique_ptr<deflater>> codecs_;
  std::vector<std::thread> threads_;
  std::deque<slot *> queue_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable slot_done_;
  bool stopping_ = false;
};

}  // namespace diskimage

#endif
