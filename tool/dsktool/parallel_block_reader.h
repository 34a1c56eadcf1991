// Reads the blocks of an image ahead on several threads and hands them over
// in block order, so that a tool that writes or digests the disk in order
// keeps every core decoding.
//
// Blocks are read in runs (about 256 KiB of data each) by the worker
// threads, at most a fixed number of runs ahead of the consumer: memory is
// bounded by about 64 MiB whatever the image's size.  With one thread no
// worker is started and every block is read on the calling thread, in
// order, a run at a time.
//
// The read function is called on worker threads, several at once, for
// different blocks: it must be safe for that (the library reads one handle
// from many threads).  After a block fails to read, the blocks after it in
// its run are not read; next() hands over the failing block with its code
// as the last one.
#ifndef DSKTOOL_PARALLEL_BLOCK_READER_H
#define DSKTOOL_PARALLEL_BLOCK_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diskimage/diskimage.h"

namespace dsktool {

class ParallelBlockReader {
 public:
  // Fills `out` (block bytes) with block `block`; NONE or the failure's code.
  using ReadBlock = std::function<diskimage_error(uint32_t block, std::span<uint8_t> out)>;

  // One block handed over: its index, its bytes (valid until the next call
  // of next()) and the read's code.
  struct Block {
    uint32_t index = 0;
    std::span<const uint8_t> data;
    diskimage_error rc = DISKIMAGE_ERR_NONE;
    std::string_view detail;  // with rc: the library's detail on the reading thread
  };

  // Reads blocks first .. end - 1 of `block_bytes` bytes each with
  // `threads` threads (0: one per core).
  ParallelBlockReader(uint32_t first, uint32_t end, std::size_t block_bytes, unsigned threads,
                      ReadBlock read);
  ~ParallelBlockReader();
  ParallelBlockReader(const ParallelBlockReader &) = delete;
  ParallelBlockReader &operator=(const ParallelBlockReader &) = delete;

  // The next block in order; false once every block has been handed over,
  // or after a block that failed to read.
  bool next(Block &block);

  // The next run of blocks in order, whole (for consumers that would only
  // copy block after block): blocks index .. index + count - 1, `data`
  // their count x block bytes (valid until the next call), `rc` NONE or
  // the code of the last of them, which failed to read.  False once every
  // block has been handed over, or after a run that ended in a failure.
  // A reader is used through next() or through next_run(), not both.
  struct Blocks {
    uint32_t index = 0;
    uint32_t count = 0;
    std::span<const uint8_t> data;
    diskimage_error rc = DISKIMAGE_ERR_NONE;
    std::string_view detail;  // with rc: the library's detail on the reading thread
  };
  bool next_run(Blocks &blocks);

  // Threads to use for `asked` (0: one per core; never 0, at most 256).
  static unsigned threads_for(unsigned asked);

 private:
  struct Run;
  class Pool;
  void top_up();

  ReadBlock read_;
  std::size_t block_bytes_;
  uint32_t run_blocks_;
  uint32_t next_to_submit_;
  uint32_t end_;
  uint32_t position_ = 0;          // blocks of the oldest run handed over
  const Run *current_ = nullptr;  // the oldest run, while it is handed over
  bool failed_ = false;    // a failing block was handed over: the end
  std::unique_ptr<Pool> pool_;
};

}  // namespace dsktool

#endif
