// Worker threads that deflate blocks for whole-image compression.
//
// The calling thread fills the slot of block i (slot i mod window), then
// publishes it; blocks are published strictly in order.  Workers claim runs
// of a few block numbers in order from a shared counter (so that a worker
// needs waking about once a run, not once a block), wait until each block
// of the run is published, deflate it into its slot and mark it done.  The calling thread
// collects the slots in block order.  Workers touch only their slot and
// their own compressor and never call the host's file operations.
//
// Hand-over is by two atomic tags per slot; a thread that finds its tag not
// yet set sleeps on the slot's own condition variable, so publishing a
// block wakes at most the worker that claimed it.
#ifndef DISKIMAGE_COMPRESS_POOL_H
#define DISKIMAGE_COMPRESS_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diskimage/block_compressor.h"
#include "md5/md5.h"

namespace diskimage {

class compress_pool {
 public:
  // What a slot's stored form is once the slot is done.
  enum class form { raw, compressed, zero, skipped };

  struct slot {
    std::vector<uint8_t> data;  // the block, block bytes
    std::vector<uint8_t> out;   // its deflated form, when shorter
    uint32_t index = 0;
    uint32_t length = 0;        // of `out` when compressed
    form kind = form::raw;
    diskimage_error rc = DISKIMAGE_ERR_NONE;
    // (index + 1) x 2 + 1 when published for deflating, (index + 1) x 2 when
    // published already done.  Tags only grow: a worker that finds a later
    // block's tag knows its own block needed no deflating.
    std::atomic<uint32_t> filled_tag{0};
    std::atomic<uint32_t> done_tag{0};    // index + 1 once the form is ready
    std::atomic<uint32_t> digested_tag{0};  // index + 1 once in the digest
    std::mutex mutex;                     // only for sleeping on the tags
    std::condition_variable filled;
    std::condition_variable finished;
    std::condition_variable digested;
  };

  compress_pool(unsigned workers, uint32_t block_bytes, unsigned window);
  compress_pool(const compress_pool &) = delete;
  compress_pool &operator=(const compress_pool &) = delete;
  ~compress_pool();  // stops and joins the workers

  // Sets up one compressor of `codec` per worker and starts the threads.  With a
  // digest, one more thread feeds every published block to it in block
  // order; the caller must then wait_digested() before refilling a slot and
  // call finish_digest() before using the digest.
  diskimage_error start(const compressor_choice &codec, md5_context *digest = nullptr);
  void wait_digested(slot &s);
  // Ends the digest thread once blocks 0 .. count - 1 are in the digest.
  void finish_digest(uint32_t count);

  unsigned window() const { return static_cast<unsigned>(slots_.size()); }
  slot &at(uint32_t block) { return *slots_[block % slots_.size()]; }

  // Publishes the filled slot of the next block (s.index, s.kind set).
  // With `deflate` a worker compresses it; otherwise it is done at once.
  void publish(slot &s, bool deflate);
  // Waits until the slot's stored form is ready.
  void wait(slot &s);
  // True when the slot's stored form is ready, without waiting.
  bool ready(const slot &s) const;

 private:
  void run(block_compressor &codec);
  // Waits for `block` and deflates it when it was published for that;
  // false once the pool stops.
  bool deflate_block(block_compressor &codec, uint32_t block);
  void run_digest(md5_context &digest);
  void stop();

  std::vector<std::unique_ptr<slot>> slots_;
  std::vector<std::unique_ptr<block_compressor>> codecs_;
  unsigned workers_;
  uint32_t run_blocks_;  // blocks a worker claims at a time, in order
  std::vector<std::thread> threads_;
  std::thread digest_thread_;
  std::atomic<uint32_t> digest_end_{UINT32_MAX};
  std::atomic<uint32_t> claimed_{0};  // next run of blocks a worker takes
  std::atomic<bool> stopping_{false};
};

}  // namespace diskimage

#endif
