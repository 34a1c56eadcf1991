// A one-line progress display on standard error: percent, throughput and
// time left.  It draws only when standard error is a terminal and --quiet
// was not given; otherwise every call does nothing.
#ifndef DSKTOOL_PROGRESS_BAR_H
#define DSKTOOL_PROGRESS_BAR_H

#include <chrono>
#include <cstdint>
#include <string>

namespace dsktool {

class ProgressBar {
 public:
  // `label` starts the line ("verify", "extract"); `total` is the amount of
  // work in bytes.  `enabled` false silences it regardless of the terminal.
  ProgressBar(std::string label, uint64_t total, bool enabled);
  // Draws the line if `enabled` and standard error is a terminal, unless
  // --quiet was given.
  ProgressBar(std::string label, uint64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;

  // `done` bytes of `total` are finished.  Redraws at most ten times a second.
  void update(uint64_t done);
  // Erases the line.  Called by the destructor too.
  void finish();

 private:
  void draw(uint64_t done);

  std::string label_;
  uint64_t total_;
  bool active_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// Erases the line of the progress bar on the terminal, if one is drawn, so
// that a message or a result line starts at the left margin; the bar is
// drawn again at its next update.  Every message of the reporter
// (error_text.h) and every result line calls it first.
void clear_progress_line();

}  // namespace dsktool

#endif
