#include "nbd_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error_text.h"

namespace dsktool::serve {

namespace {

// How long a closing connection waits for the client to hang up.
constexpr std::chrono::seconds kLinger{2};
// Bytes read at once between messages: a few hundred requests.
constexpr size_t kMessageRead = 16u << 10;

}  // namespace

Connection::Connection(UniqueFd socket, std::string peer, std::shared_ptr<Session> session)
    : socket_(std::move(socket)), peer_(std::move(peer)), session_(std::move(session)) {
  // Jobs finishing on workers send straight to the socket; a failure there
  // is left for the event loop to find and report.
  const int fd = socket_.get();
  session_->set_direct_sink([fd](const iovec *parts, int count) -> ssize_t {
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
      n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  });
}

Connection::~Connection() {
  // Jobs still running keep the session; it reads and sends no more, and
  // no job sends to the socket once it is closed.
  session_->set_direct_sink(nullptr);
  session_->abandon();
  session_->stop();
}

bool Connection::wants_input() const {
  if (closed_) return false;
  if (write_shut_) return !peer_gone_;
  return session_->wants_input();
}

void Connection::settle() {
  if (closed_ || !session_->finished()) return;
  const auto now = Clock::now();
  if (!write_shut_) {
    write_shut_ = true;
    linger_until_ = now + kLinger;
    if (::shutdown(socket_.get(), SHUT_WR) != 0) closed_ = true;
  } else if (peer_gone_ || now >= linger_until_) {
    closed_ = true;
  }
}

void Connection::on_hangup() {
  if (closed_) return;
  hung_up_ = true;
  peer_shut_ = true;
  peer_gone_ = true;
  session_->input_ended();
  session_->drop_output();
}

void Connection::discard_input() {
  uint8_t scratch[4096];
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    peer_gone_ = true;  // end of stream, or an error: either way it is over
    return;
  }
}

void Connection::on_readable(std::span<uint8_t> scratch) {
  if (closed_) return;
  if (write_shut_) {
    discard_input();
    return;
  }
  // A read that starts a write's payload is followed by one that takes
  // the rest of it in bulk.
  for (int reads = 0; reads < 2 && session_->wants_input(); ++reads) {
    const bool bulk = session_->wants_bulk_input();
    const std::span<uint8_t> into = bulk ? scratch : scratch.first(std::min(scratch.size(), kMessageRead));
    ssize_t n;
    do {
      n = ::recv(socket_.get(), into.data(), into.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno != ECONNRESET)
        dsktool::print_message(peer_ + ": receive failed: " + dsktool::system_reason(errno));
      session_->input_ended();
      closed_ = true;
      return;
    }
    if (n == 0) {
      session_->input_ended();
      return;
    }
    session_->feed(into.first(static_cast<size_t>(n)));
    if (bulk || static_cast<size_t>(n) < into.size() || !session_->wants_bulk_input()) return;
  }
}

void Connection::on_writable() {
  if (closed_) return;
  bool failed = false;
  session_->write_to([&](const iovec *parts, int count) -> ssize_t {
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
      const ssize_t n = ::sendmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (errno != EPIPE && errno != ECONNRESET)
          dsktool::print_message(peer_ + ": send failed: " + dsktool::system_reason(errno));
        failed = true;
      }
      return -1;
    }
  });
  if (failed) {
    session_->stop();
    closed_ = true;
  }
}

}  // namespace dsktool::serve
