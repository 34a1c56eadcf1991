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
// each find their own markers.
//
// Chunks fetched ahead and not read yet are held: they are never dropped
// to make room, so interleaved streams do not evict each other's read-ahead
// and every byte is fetched once.  Read-ahead also stops at a chunk read
// before (one bit a chunk remembers which), so a stream that reaches where
// another began does not fetch that again; a reader reading such bytes
// again gets ranges doubling from one chunk.  Instead the held bytes are capped.  A
// range started by a marker waits in a queue while the held bytes would pass
// 4 x readahead_bytes (it starts when readers take held chunks or a range
// fails); a range a reader waits for is fetched at once within 16 x
// readahead_bytes, beyond which the reader fetches only its own chunks.  A
// held chunk that stays unread while readers take 16 x readahead_bytes of
// other chunks belongs to a stream that stopped: it no longer counts as
// held and may be dropped.  Chunks that have been read are kept in a least
// recently used list within max(8 MiB, 2 x readahead_bytes + 8 MiB).
//
// Once any request finds that the object changed, every later read fails.
// A fetch that fails for another reason (its retries or its time ran out)
// opens an outage: reads and fetches that begin while it lasts -- as long
// as the failed fetch took, at least a second -- fail at once with the same
// reason, so that a caller reading many blocks of a dead server (a block
// status query over a large range) ends within one read's budget instead
// of spending it again on every block.  The next read after the outage
// tries the server again.
#ifndef DISKIMAGE_REMOTE_REMOTE_FILE_H
#define DISKIMAGE_REMOTE_REMOTE_FILE_H

#include <atomic>
#include <chrono>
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
  // A read-ahead range from chunk `from`: started, nothing to fetch, or
  // over the held bytes allowed.  `demanded`: a reader waits for its first
  // chunk, so it goes first and is allowed up to ahead_cap_; otherwise up
  // to ahead_budget_.
  enum class ahead { started, none, over };
  ahead schedule_ahead(uint64_t from, bool demanded);
  // Starts the ranges waiting in pending_ that the budget now allows.
  void start_pending();
  // A reader touches chunk `c`: it is no longer held.
  void consume(chunk &c);
  void release(chunk &c);  // stops counting `c` as held
  void land(chunk &c);
  void evict();
  // Frees held bytes of streams that stopped; true when any were freed.
  bool drop_abandoned();

  // With mutex_ held: the reason of the outage in progress, or "".
  std::string outage_error() const;
  void run_job(const job &j);
  void worker();

  const remote_target target_;
  const object_pin pin_;
  const uint64_t chunk_count_;
  const uint64_t ahead_chunks_;   // chunks in one read-ahead range
  const uint64_t marker_offset_;  // chunks from the end of a range to its marker
  const uint64_t cache_bytes_;   // chunks that have been read
  const uint64_t ahead_budget_;  // held bytes a marker's range may add to
  const uint64_t ahead_cap_;     // held bytes a reader's range may add to

  const std::shared_ptr<buffer_pool> buffers_ = std::make_shared<buffer_pool>();
  // Every field from here to stopping_ is protected by mutex_ (a chunk's
  // bytes excepted: its fetcher writes them while it is loading, readers
  // copy them once it is ready, and neither needs the lock).
  std::mutex mutex_;
  std::condition_variable landed_;  // a chunk became ready or failed
  std::unordered_map<uint64_t, std::shared_ptr<chunk>> chunks_;
  std::list<uint64_t> lru_;     // ready chunks read, most recently read first
  std::list<uint64_t> unread_;  // ready chunks fetched ahead, unread, newest first
  uint64_t cached_bytes_ = 0;   // of the chunks in lru_
  uint64_t held_bytes_ = 0;     // of the chunks fetched ahead (loading or ready) not read
  uint64_t taken_bytes_ = 0;    // chunk bytes readers have taken: the clock of held chunks
  // Read-ahead ranges that found the budget spent: first chunk, and
  // taken_bytes_ when queued (a range left waiting too long is dropped).
  struct pending {
    uint64_t from;
    uint64_t queued_at;
  };
  std::deque<pending> pending_;
  std::vector<bool> read_before_;  // per chunk: a reader has taken it
  std::string changed_;  // set once the object is known to have changed
  std::string outage_;   // the last failed fetch's reason, until outage_until_
  std::chrono::steady_clock::time_point outage_until_;

  std::condition_variable work_;
  std::deque<job> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};  // read by transfers without the lock
};

}  // namespace diskimage_remote

#endif  // DISKIMAGE_REMOTE_REMOTE_FILE_H
