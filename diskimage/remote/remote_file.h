// One open remote object: its pinned version, a cache of aligned chunks and
// the read-ahead that fills it.
//
// Reads are served from chunks of kChunkBytes.  The chunks a read needs and
// does not find are fetched by the reading thread, a run of neighbours in
// one range.  A read that follows on from chunks already read is sequential:
// the chunks it misses start a read-ahead range of 3/4 of
// options.readahead_bytes, fetched by a background worker, whose chunks
// become readable as they arrive (the reader waits only for its own).  The
// chunk a quarter of the read-ahead before the end of that range carries a
// marker; the first read to touch it starts the next range, so a stream
// keeps at most readahead_bytes fetched ahead and a full sequential read
// takes about 4/3 x size / readahead_bytes requests.  Interleaved streams
// each find their own markers.  Fetched chunks are kept in a least recently
// used list within max(8 MiB, 2 x readahead_bytes + 8 MiB), and read-ahead
// in flight is held within 2 x readahead_bytes per file: a range beyond
// that waits until one in flight ends.
//
// Once any request finds that the object changed, every later read fails.
#ifndef DISKIMAGE_REMOTE_REMOTE_FILE_H
#define DISKIMAGE_REMOTE_REMOTE_FILE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "diskimage/remote/range_fetch.h"

namespace diskimage_remote {

class remote_file {
 public:
  static constexpr uint64_t kChunkBytes = 256 * 1024;

  // Probes the object; NULL with `error` set when it cannot be read.
  static std::unique_ptr<remote_file> open(remote_target target, std::string &error);

  // Stops the read-ahead (cancelling transfers in progress).  No read may
  // be in progress.
  ~remote_file();

  remote_file(const remote_file &) = delete;
  remote_file &operator=(const remote_file &) = delete;

  uint64_t size() const { return pin_.size; }

  // Reads up to `count` bytes at `offset` (fewer at the end of the object);
  // returns how many.  When a fetch fails, returns the bytes before the
  // failure and sets `error`.  Safe from any number of threads at once.
  uint32_t read(uint64_t offset, uint32_t count, uint8_t *buffer, std::string &error);

 private:
  struct chunk;
  struct job;
  class chunk_bytes;

  // Chunk buffers of kChunkBytes, kept for reuse when chunks are dropped
  // (a fresh one would be a new mapping, faulted in page by page).
  class buffer_pool {
   public:
    std::unique_ptr<uint8_t[]> take();
    void give(std::unique_ptr<uint8_t[]> buffer);

   private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
  };

  remote_file(remote_target target, object_pin pin);

  uint64_t chunk_length(uint64_t index) const;
  // With mutex_ held.
  std::shared_ptr<chunk> add_chunk(uint64_t index);
  // A read-ahead range from chunk `from`.  `demanded`: a reader waits for
  // its first chunk, so it goes first and is never put off for the budget.
  void schedule_ahead(uint64_t from, bool demanded);
  void land(chunk &c);
  void evict();

  void run_job(const job &j);
  void worker();

  const remote_target target_;
  const object_pin pin_;
  const uint64_t chunk_count_;
  const uint64_t ahead_chunks_;   // chunks in one read-ahead range
  const uint64_t marker_offset_;  // chunks from the end of a range to its marker
  const uint64_t cache_bytes_;
  const uint64_t ahead_budget_;

  const std::shared_ptr<buffer_pool> buffers_ = std::make_shared<buffer_pool>();
  std::mutex mutex_;
  std::condition_variable landed_;  // a chunk became ready or failed
  std::unordered_map<uint64_t, std::shared_ptr<chunk>> chunks_;
  std::list<uint64_t> lru_;  // ready chunks, most recently read first
  uint64_t cached_bytes_ = 0;
  uint64_t ahead_in_flight_ = 0;
  // A read-ahead that found the budget spent, started when a range ends.
  bool ahead_pending_ = false;
  uint64_t ahead_pending_from_ = 0;
  std::string changed_;  // set once the object is known to have changed

  std::condition_variable work_;
  std::deque<job> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};
};

}  // namespace diskimage_remote

#endif  // DISKIMAGE_REMOTE_REMOTE_FILE_H
