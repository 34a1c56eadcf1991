#include "nbd_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "nbd_transmission.h"

namespace nbd {

namespace {

// Replies waiting beyond this hold back further requests until the client
// has read them, so a client that never reads cannot make the server grow.
constexpr size_t kMaxBacklog = 16u << 20;
constexpr size_t kReadChunk = 256u << 10;
constexpr size_t kCompactOutput = 4u << 20;
// How long a closing connection waits for the client to hang up.
constexpr std::chrono::seconds kLinger{2};

void log_line(const std::string &peer, const std::string &message) {
  std::cerr << "dsktool serve: " << peer << ": " << message << '\n';
}

}  // namespace

Connection::Connection(UniqueFd socket, std::string peer, DiskExport &disk,
                       const ExportInfo &info)
    : socket_(std::move(socket)), peer_(std::move(peer)), disk_(disk), info_(info) {
  append_greeting(out_);
}

bool Connection::wants_input() const {
  if (closed_) return false;
  if (phase_ == Phase::kClosing) return write_shut_ && !peer_gone_;
  return out_.size() - out_sent_ < kMaxBacklog;
}

bool Connection::finished() const {
  return closed_ || (phase_ == Phase::kClosing && !wants_output() && write_shut_ && peer_gone_);
}

void Connection::settle() {
  if (closed_ || phase_ != Phase::kClosing || wants_output()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!write_shut_) {
    write_shut_ = true;
    linger_until_ = now + kLinger;
    if (::shutdown(socket_.get(), SHUT_WR) != 0) closed_ = true;
  } else if (now >= linger_until_) {
    closed_ = true;
  }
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

size_t Connection::bytes_needed() const {
  switch (phase_) {
    case Phase::kClientFlags:
      return kClientFlagsSize;
    case Phase::kOptionHeader:
      return kOptionHeaderSize;
    case Phase::kOptionData:
      return option_.length;
    case Phase::kRequest:
      return kRequestSize;
    case Phase::kPayload:
      return request_.length;
    case Phase::kClosing:
      break;
  }
  return 0;
}

void Connection::on_readable() {
  if (!wants_input()) return;
  if (phase_ == Phase::kClosing) {
    discard_input();
    return;
  }
  const size_t held = in_.size() - in_start_;
  const size_t need = bytes_needed();
  const size_t chunk = std::max(kReadChunk, need > held ? need - held : 0);
  const size_t old_size = in_.size();
  in_.resize(old_size + chunk);
  ssize_t n;
  do {
    n = ::recv(socket_.get(), in_.data() + old_size, chunk, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  in_.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    log_line(peer_, std::string("receive failed: ") + std::strerror(errno));
    closed_ = true;
    return;
  }
  if (n == 0) {
    const bool between_requests = phase_ == Phase::kRequest && in_.size() == in_start_;
    if (!between_requests)
      log_line(peer_, phase_ == Phase::kRequest || phase_ == Phase::kPayload
                          ? "the client dropped the connection in the middle of a request"
                          : "the client dropped the connection during the handshake");
    close_after_output();
    return;
  }
  process();
}

void Connection::on_writable() {
  while (wants_output()) {
    const ssize_t n = ::send(socket_.get(), out_.data() + out_sent_, out_.size() - out_sent_,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno != EPIPE && errno != ECONNRESET)
        log_line(peer_, std::string("send failed: ") + std::strerror(errno));
      closed_ = true;
      return;
    }
    out_sent_ += static_cast<size_t>(n);
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  } else if (out_sent_ >= kCompactOutput && out_sent_ >= out_.size() - out_sent_) {
    // Dropping the sent part moves no more bytes than it frees: linear in
    // the bytes sent, however long the backlog.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
    out_sent_ = 0;
  }
  process();
}

void Connection::on_error() { closed_ = true; }

void Connection::expire_handshake() {
  if (negotiating()) fail("the handshake was not finished in time");
}

void Connection::drain() {
  if (phase_ != Phase::kClosing) close_after_output();
}

void Connection::process() {
  while (wants_input()) {
    const size_t need = bytes_needed();
    if (in_.size() - in_start_ < need) break;
    const std::span<const uint8_t> message(in_.data() + in_start_, need);
    in_start_ += need;
    step(message);
  }
  compact_input();
}

void Connection::compact_input() {
  if (in_start_ == in_.size()) {
    in_.clear();
  } else if (in_start_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_start_));
  }
  in_start_ = 0;
}

void Connection::step(std::span<const uint8_t> message) {
  switch (phase_) {
    case Phase::kClientFlags: {
      const ClientFlags flags = parse_client_flags(message);
      if (!flags.ok) return fail(flags.error);
      no_zeroes_ = flags.no_zeroes;
      phase_ = Phase::kOptionHeader;
      return;
    }
    case Phase::kOptionHeader:
      option_ = parse_option_header(message);
      if (!option_.ok) return fail(option_.error);
      phase_ = Phase::kOptionData;
      return;
    case Phase::kOptionData:
      return on_option(message);
    case Phase::kRequest: {
      request_ = decode_request(message);
      const RequestPlan plan = plan_request(request_);
      if (!plan.ok) return fail(plan.error);
      if (plan.payload > 0) {
        phase_ = Phase::kPayload;
        return;
      }
      return on_request({});
    }
    case Phase::kPayload:
      return on_request(message);
    case Phase::kClosing:
      return;
  }
}

void Connection::on_option(std::span<const uint8_t> data) {
  const OptionResult result = handle_option(option_.option, data, info_, no_zeroes_, out_);
  switch (result.outcome) {
    case OptionOutcome::kContinue:
      phase_ = Phase::kOptionHeader;
      return;
    case OptionOutcome::kTransmission:
      phase_ = Phase::kRequest;
      return;
    case OptionOutcome::kAbort:
      close_after_output();
      return;
    case OptionOutcome::kReject:
      fail(result.message);
      return;
  }
}

void Connection::on_request(std::span<const uint8_t> payload) {
  const RequestResult result = serve_request(request_, payload, disk_, out_);
  if (!result.failure.empty()) log_line(peer_, result.failure);
  if (result.disconnect) {
    close_after_output();
    return;
  }
  phase_ = Phase::kRequest;
}

void Connection::fail(const std::string &why) {
  log_line(peer_, why + "; closing the connection");
  close_after_output();
}

}  // namespace nbd
