// SIGINT and SIGTERM turned into an event: while a StopSignals lives, each
// of these signals makes a byte readable on fd(), which an event loop polls.
// SIGPIPE is ignored meanwhile.  The previous handlers come back at the end.
#ifndef DSKTOOL_SERVE_STOP_SIGNALS_H
#define DSKTOOL_SERVE_STOP_SIGNALS_H

#include <csignal>

#include "common/unique_fd.h"

namespace dsktool::serve {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  bool ok() const { return read_end_.valid(); }
  int fd() const { return read_end_.get(); }
  // Empties the pipe; returns true when a signal had arrived.
  bool consume();

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_pipe_ {};
};

}  // namespace dsktool::serve

#endif
