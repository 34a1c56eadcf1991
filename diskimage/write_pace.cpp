// The write pace (write_pace.h).
#include "diskimage/write_pace.h"

#include <sys/resource.h>

#include <algorithm>

namespace diskimage {

int64_t process_cpu_ns() {
  struct rusage use {};
  if (getrusage(RUSAGE_SELF, &use) != 0) return 0;
  const auto ns = [](const timeval &t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_usec} * 1000; };
  return ns(use.ru_utime) + ns(use.ru_stime);
}

void write_pace::close_window(clock::time_point now) {
  const double elapsed = std::chrono::duration<double, std::nano>(now - window_start_).count();
  const int64_t cpu = process_cpu_ns();
  const double other = std::max(0.0, static_cast<double>(cpu - window_cpu_ns_) - window_deflated_ns_);
  const double asked = static_cast<double>(window_bytes_) * ns_per_byte_;
  busy_ = ns_per_byte_ > 0 && asked > other && asked * 10 > elapsed;
  window_start_ = now;
  window_bytes_ = 0;
  window_deflated_ns_ = 0;
  window_cpu_ns_ = cpu;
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
  window_deflated_ns_ += std::chrono::duration<double, std::nano>(busy).count();
  // A write's time is its deflating and whatever kept its threads off the
  // processors meanwhile, never less: the estimate follows a cheaper write
  // at once and a dearer one by a sixteenth at most, so that one write held
  // up for milliseconds does not make every later one look dear.
  if (ns_per_byte_ == 0 || measured < ns_per_byte_)
    ns_per_byte_ = ns_per_byte_ == 0 ? measured : (ns_per_byte_ + measured) / 2;
  else
    ns_per_byte_ = std::min(measured, ns_per_byte_ * 1.0625);
}

bool write_pace::compressor_busy(clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now - window_start_ >= kWindow) close_window(now);
  // While busy, one write in kSampleEvery is deflated all the same, so
  // that the cost per byte stays measured on the data being written.
  return busy_ && ++busy_answers_ % kSampleEvery != 0;
}

bool write_pace::quiet_for(clock::duration quiet, clock::time_point now) {
  std::lock_guard lock(mu_);
  return now - last_write_ >= quiet;
}

}  // namespace diskimage
