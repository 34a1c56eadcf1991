// The pace of a handle's writes against its compressor: what the automatic
// write form (DISKIMAGE_WRITE_FORM_AUTO) reads to choose between the fast
// form and the level, and what recompression reads to find the handle
// quiet.
//
// The rule: time is cut into windows of kWindow.  Each write notes the
// bytes it stores; each write deflated at the level notes the bytes it
// deflated and the time that took, so the handle keeps a cost per byte of
// its own data at its own level.  When a window closes, the bytes written
// in it times that cost is the deflating the window asked for; the rest of
// the process's processor time in the window (all its threads, less the
// deflating done) is everything else the writes and reads cost.  The
// compressor is the bottleneck for the next window when the deflating
// asked for is more than everything else (over half of the work) and at
// least a tenth of one processor's time.  Until a write at the level
// measured the cost, it is not.  While it is, one write in kSampleEvery
// still goes at the level, to keep the cost measured.
//
// Its mutex is the innermost lock: callers may hold the handle's lock (of
// either kind), and nothing is taken while it is held.
#ifndef DISKIMAGE_WRITE_PACE_H
#define DISKIMAGE_WRITE_PACE_H

#include <chrono>
#include <cstdint>
#include <mutex>

namespace diskimage {

class write_pace {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr clock::duration kWindow = std::chrono::milliseconds(50);
  static constexpr uint64_t kSampleEvery = 32;

  // A write of `bytes` (any form) is about to be stored.
  void note_written(uint64_t bytes, clock::time_point now);
  // A write deflated `bytes` at the level in `busy` time (summed over the
  // threads that deflated).
  void note_deflated(uint64_t bytes, clock::duration busy);
  // True while the compressor is the bottleneck (see above), but for the
  // sampled writes.
  bool compressor_busy(clock::time_point now);
  // True when no write was noted for `quiet` up to `now`.
  bool quiet_for(clock::duration quiet, clock::time_point now);

 private:
  void close_window(clock::time_point now);  // mu_ held

  std::mutex mu_;
  /* protected by mu_ */
  clock::time_point window_start_{};
  uint64_t window_bytes_ = 0;
  double window_deflated_ns_ = 0;  // deflating noted in the window
  int64_t window_cpu_ns_ = 0;      // the process's processor time at its start
  clock::time_point last_write_{};
  double ns_per_byte_ = 0;  // 0 until measured
  bool busy_ = false;
  uint64_t busy_answers_ = 0;
};

// The processor time of this process so far (all threads), in ns.
int64_t process_cpu_ns();

}  // namespace diskimage

#endif
