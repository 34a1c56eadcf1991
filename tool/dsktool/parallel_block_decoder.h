// Decodes stored blocks on several threads with diskimage_decode_block()
// (which touches no file and no library state) and reports the outcomes in
// the order the blocks were queued, interleaved with notes queued between
// them, so that a checker's output is the same with any thread count.
//
// The calling thread reads the stored forms (file reads stay on one thread)
// straight into the queue's buffers.  The queue holds a bounded number of
// batches of about 256 KiB each; queuing waits for the oldest batch when
// the window is full.  With one thread everything runs on the calling
// thread.
#ifndef DSKTOOL_PARALLEL_BLOCK_DECODER_H
#define DSKTOOL_PARALLEL_BLOCK_DECODER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "diskimage/diskimage.h"

namespace dsktool {

class ParallelBlockDecoder {
 public:
  // Called on the calling thread, in queue order: for a stored form, its
  // block and the decode's code (note empty); for a note, its block, NONE
  // and the note.
  using Outcome = std::function<void(uint32_t block, diskimage_error rc, const std::string &note)>;

  // Blocks of an image with this compression and block size (1 to 2047
  // sectors); `threads` 0 means one per core.
  ParallelBlockDecoder(uint32_t compression, uint32_t block_size, unsigned threads, Outcome outcome);
  ~ParallelBlockDecoder();
  ParallelBlockDecoder(const ParallelBlockDecoder &) = delete;
  ParallelBlockDecoder &operator=(const ParallelBlockDecoder &) = delete;

  // Room for a stored form of `length` bytes (at most the block's bytes),
  // valid until the next call; fill it, then queue it with add_stored() or
  // give a note instead.
  std::span<uint8_t> stored_space(uint32_t length);
  // Queues the stored form just written into stored_space() for `block`.
  void add_stored(uint32_t block);
  // Queues a note for `block`.
  void add_note(uint32_t block, std::string note);
  // Reports every outcome still queued.
  void finish();

 private:
  struct Item;
  struct Batch;
  class Pool;
  Batch &current();
  void submit_current();
  void report_oldest();

  uint32_t compression_;
  uint32_t block_size_;
  Outcome outcome_;
  std::unique_ptr<Pool> pool_;
  bool filling_ = false;  // next_free() of the pool is being filled
  uint32_t pending_length_ = 0;
};

}  // namespace dsktool

#endif
