/*
 * Draws a throttled status line on standard error and erases it again. update() drops calls that
 * come within 100 ms of the last drawing and hands the others to draw(), which works out the
 * percentage, the mean rate since construction and the time left. draw() sets the shared flag
 * line_drawn and clear_progress_line() takes it back, so other output can erase the line without
 * knowing the bar. finish() also turns the bar off for good.
 */
#include "progress_bar.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "subcommand.h"

namespace dsktool {

namespace {

using Clock = std::chrono::steady_clock;

// True while a bar's line is on the terminal.
std::atomic<bool> line_drawn{false};

// "1:05" or "2:03:17".
std::string format_duration(double seconds) {
  if (seconds < 0 || seconds > 359999) return "--:--";
  // Rounds to the nearest second: 59.6 becomes 60 and prints as "1:00".
  const auto s = static_cast<unsigned>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%u:%02u", s / 60, s % 60);
  return text;
}

}  // namespace

ProgressBar::ProgressBar(std::string label, uint64_t total, bool enabled)
    : label_(std::move(label)),
      total_(total),
      active_(enabled && isatty(STDERR_FILENO) == 1),
      start_(Clock::now()),
      last_draw_() {}

ProgressBar::ProgressBar(std::string label, uint64_t total)
    : ProgressBar(std::move(label), total, !global_options().quiet) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(uint64_t done) {
  if (!active_) return;
  const auto now = Clock::now();
  if (now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  draw(done);
}

void ProgressBar::draw(uint64_t done) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
  // `done` is capped at the total because the unsigned subtraction would wrap if it ran past it.
  // With no rate yet, -1 makes format_duration() print "--:--".
  const double left = rate > 0 ? static_cast<double>(total_ - (done < total_ ? done : total_)) / rate : -1;
  std::fprintf(stderr, "\r%s %5.1f%%  %7.1f MiB/s  %s left \x1b[K", label_.c_str(), fraction * 100.0,
               rate / (1024.0 * 1024.0), format_duration(left).c_str());
  std::fflush(stderr);
  line_drawn = true;
}

void ProgressBar::finish() {
  if (!active_) return;
  clear_progress_line();
  active_ = false;
}

void clear_progress_line() {
  if (!line_drawn.exchange(false)) return;
  std::fprintf(stderr, "\r\x1b[K");
  std::fflush(stderr);
}

}  // namespace dsktool
