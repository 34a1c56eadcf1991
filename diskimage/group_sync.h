// Group commit: the syncs of one handle's file, shared by every thread that
// needs one.
//
// A flush takes a ticket, then waits for a sync round that began after it:
// every write that returned before the flush was called is then on stable
// storage.  One round runs at a time.  A flush that finds a round running
// waits for it and, unless that round began after its ticket, runs (or
// waits for) the next one, which serves every flush that arrived meanwhile.
// Writes go on during a round: they are in the next one.
//
// A journal flush that runs beside the writes (journal.h) opens a cut while
// it moves the journal: the records written after the cut are copied into
// the next journal, and until those copies are in the file, a sync of the
// present journal would not make them durable.  So while a cut is open, a
// round serves only the tickets taken before it; later flushes wait for the
// cut to close and for a round after that.
//
// Rounds are numbered from 1 as they begin; durable_round() is the last
// one that succeeded, so bytes written before round N began are durable
// once durable_round() >= N.
#ifndef DISKIMAGE_GROUP_SYNC_H
#define DISKIMAGE_GROUP_SYNC_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "diskimage/diskimage.h"

namespace diskimage {

class group_sync {
 public:
  // A flush's place in line (see above).
  uint64_t enter();
  // Returns once a round that began after `ticket` was taken has succeeded
  // (NONE), running one itself when none is running; WRITE_FAILED when the
  // round this thread ran failed.
  diskimage_error wait(uint64_t ticket, diskimage_file *file);
  // Runs a round that begins after this call (waiting for the one running,
  // if any), whatever the cut: for the journal flush's own syncs.
  diskimage_error round(diskimage_file *file);

  // Something was written to the file: the next round must sync.  A round
  // with nothing written since the last good one skips the host's sync.
  void note_write() { written_.store(true, std::memory_order_release); }

  // The cut (see above), opened and closed by the one journal flush that
  // runs beside the writes.
  void open_cut();
  void close_cut();

  // The number the next round will have.
  uint64_t next_round() const;
  // The last round that succeeded (0: none).
  uint64_t durable_round() const { return durable_round_.load(std::memory_order_acquire); }

 private:
  // Runs one round; the caller holds `lock` (on mutex_) and no round runs.
  diskimage_error run_round(std::unique_lock<std::mutex> &lock, diskimage_file *file);

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  uint64_t tickets_ = 0;             // tickets handed out; protected by mutex_
  uint64_t served_ = 0;              // tickets up to this one are durable; protected by mutex_
  uint64_t cut_ = UINT64_MAX;        // while a cut is open, the last ticket before it; protected by mutex_
  uint64_t rounds_ = 0;              // rounds begun; protected by mutex_
  bool running_ = false;             // a round runs; protected by mutex_
  std::atomic<uint64_t> durable_round_{0};
  std::atomic<bool> written_{true};  // written since the last good round began
};

}  // namespace diskimage

#endif
