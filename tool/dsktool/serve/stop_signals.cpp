/*
 * A self-pipe: the handler writes a byte to the descriptor in g_wake_fd, and consume() drains the
 * other end in ordinary code, outside the handler.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dsktool::serve {

namespace {

// The pipe's write end, for the handler; -1 while no StopSignals lives.
volatile sig_atomic_t g_wake_fd = -1;

extern "C" void on_stop_signal(int) {
  // write() may change errno under the code that was interrupted.
  const int saved = errno;
  const int fd = g_wake_fd;
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  int ends[2];
  // Non-blocking at both ends: a full pipe must not hang the handler, and consume() relies on
  // read() failing once the pipe is empty.
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
  read_end_ = UniqueFd(ends[0]);
  write_end_ = UniqueFd(ends[1]);
  g_wake_fd = ends[1];

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int_);
  sigaction(SIGTERM, &action, &old_term_);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old_pipe_);
}

StopSignals::~StopSignals() {
  if (!read_end_.valid()) return;
  // The old handlers return before the descriptor is withdrawn and the pipe closes.
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  sigaction(SIGPIPE, &old_pipe_, nullptr);
  g_wake_fd = -1;
}

bool StopSignals::consume() {
  bool any = false;
  char buffer[64];
  while (read(read_end_.get(), buffer, sizeof buffer) > 0) any = true;
  return any;
}

}  // namespace dsktool::serve
