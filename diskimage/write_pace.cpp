// The write pace (write_pace.h).
#include "diskimage/write_pace.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace diskimage {

unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void write_pace::close_window(clock::time_point now) {
  const auto elapsed = std::chrono::duration<double, std::nano>(now - window_start_).count();
  const double asked = static_cast<double>(window_bytes_) * ns_per_byte_;
  busy_ = ns_per_byte_ > 0 && asked * 3 > elapsed * usable_cores();
  window_start_ = now;
  window_bytes_ = 0;
}

void write_pace::note_written(uint64_t bytes, clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now - window_start_ >= kWindow) close_window(now);
  window_bytes_ += bytes;
  last_write_ = now;
}

void write_pace::note_deflated(uint64_t bytes, clock::duration busy) {
  if (bytes == 0) return;
  const double measured = std::chrono::duration<double, std::nano>(busy).count() / static_cast<double>(bytes);
  std::lock_guard lock(mu_);
  // A moving average over the last few writes at the level.
  ns_per_byte_ = ns_per_byte_ == 0 ? measured : ns_per_byte_ * 0.75 + measured * 0.25;
}

bool write_pace::compressor_busy(clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now - window_start_ >= kWindow) close_window(now);
  return busy_;
}

bool write_pace::quiet_for(clock::duration quiet, clock::time_point now) {
  std::lock_guard lock(mu_);
  return now - last_write_ >= quiet;
}

}  // namespace diskimage
