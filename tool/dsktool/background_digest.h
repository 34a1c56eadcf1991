// The digest check of extract --verify, on a thread of its own: the runs of
// blocks extract writes are copied into a queue and digested there while
// the writes go on, so that MD5 (one serial stream, the slowest step) sets
// the pace, not MD5 plus the writes.  The queue holds kSlots runs: a
// handover per run would put the digest thread's wake-up on the critical
// path of every run (measured: it doubled the time of a 512 MiB extract on
// a loaded machine), a copy costs about a tenth of digesting it.
#ifndef DSKTOOL_BACKGROUND_DIGEST_H
#define DSKTOOL_BACKGROUND_DIGEST_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "digest/digest_check.h"

namespace dsktool {

class BackgroundDigest {
 public:
  // Checks `handle`'s data against its header's digest.
  explicit BackgroundDigest(diskimage_handle *handle);
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest &) = delete;
  BackgroundDigest &operator=(const BackgroundDigest &) = delete;

  // Queues blocks index .. index + count - 1, `block_bytes` each, of
  // `data` (copied: the caller may reuse it at once); the last of them
  // failed to read when `rc` is not NONE, with the reading thread's
  // `detail`.  Waits only while kSlots runs are queued.
  void add_run(uint32_t index, uint32_t count, std::span<const uint8_t> data, std::size_t block_bytes,
               diskimage_error rc, std::string_view detail);
  // The verdict over every block queued (waits for the queue to drain).
  image_digest::DigestCheck finish();

 private:
  static constexpr std::size_t kSlots = 16;
  struct Run {
    uint32_t index = 0, count = 0;
    std::size_t block_bytes = 0;
    std::vector<uint8_t> bytes;
    diskimage_error rc = DISKIMAGE_ERR_NONE;
    std::string detail;
  };
  void digest_runs();

  image_digest::DigestStream stream_;  // touched by the worker only, until finish()
  // Lock order: mutex_ alone; nothing else is locked while it is held.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Run>> queued_;  // protected by mutex_: runs to digest, in order
  std::vector<std::unique_ptr<Run>> spare_;  // protected by mutex_: digested runs, for reuse
  std::size_t slots_in_use_ = 0;             // protected by mutex_: queued plus being digested
  bool stopping_ = false;                    // protected by mutex_
  std::thread worker_;  // last: starts once every field above is set up
};

}  // namespace dsktool

#endif
