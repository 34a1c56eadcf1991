// The digest check of extract --verify, on a thread of its own: each run of
// blocks extract writes is digested while the write goes out, so that MD5
// (one serial stream, the slowest step) sets the pace, not MD5 plus the
// writes.  One run at a time: start() hands a run over, wait() returns
// once it is digested and the run's memory may be reused.
#ifndef DSKTOOL_BACKGROUND_DIGEST_H
#define DSKTOOL_BACKGROUND_DIGEST_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "digest/digest_check.h"

namespace dsktool {

class BackgroundDigest {
 public:
  // Checks `handle`'s data against its header's digest.
  explicit BackgroundDigest(diskimage_handle *handle);
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest &) = delete;
  BackgroundDigest &operator=(const BackgroundDigest &) = delete;

  // Digests blocks index .. index + count - 1, `block_bytes` each, from
  // `data`; the last of them failed to read when `rc` is not NONE (with
  // the reading thread's `detail`).  Returns at once; `data` and `detail`
  // stay valid until wait() returns.  The previous run must be waited for.
  void start(uint32_t index, uint32_t count, std::span<const uint8_t> data, std::size_t block_bytes,
             diskimage_error rc, std::string_view detail);
  // Returns once the run given to start() is digested.
  void wait();
  // The verdict over every block given (waits for the last run).
  image_digest::DigestCheck finish();

 private:
  void digest_runs();

  image_digest::DigestStream stream_;  // touched by the worker only, until finish()
  std::mutex mutex_;
  std::condition_variable changed_;
  // protected by mutex_: the run handed over, and the flags of the handover
  bool pending_ = false;
  bool stopping_ = false;
  uint32_t index_ = 0, count_ = 0;
  std::span<const uint8_t> data_;
  std::size_t block_bytes_ = 0;
  diskimage_error rc_ = DISKIMAGE_ERR_NONE;
  std::string_view detail_;
  std::thread worker_;  // last: starts once every field above is set up
};

}  // namespace dsktool

#endif
