// The client's side of a connection as a stream of events: the handshake's
// flags and options, then requests and their payloads.  Pure: it parses
// bytes and keeps its place, and neither answers nor runs anything.  Its
// owner acts on each event and tells the reader what follows that the
// bytes alone do not say: that an option chose the export, that a
// request's payload is kept or skipped, that the session ends.
//
// The same bytes give the same events however they are cut into calls.
#ifndef DSKTOOL_SERVE_NBD_READER_H
#define DSKTOOL_SERVE_NBD_READER_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "nbd_handshake.h"
#include "nbd_protocol.h"
#include "session_states.h"
#include "wire_bytes.h"

namespace dsktool::serve {

struct ReaderEvent {
  enum class Kind {
    need_input,    // everything given was taken; no event is complete
    client_flags,  // `flags`; the options follow
    option,        // `option` with its `data`
    request,       // `request` (its payload, if any, is not read yet)
    payload,       // `data` is the next part of the payload kept; `last`
    violation,     // the bytes break the protocol: `error` says how
  };
  Kind kind = Kind::need_input;
  ClientFlags flags;
  OptionHeader option;
  Request request;
  // Option data or payload bytes; valid until the next call.
  std::span<const uint8_t> data;
  bool last = false;  // the payload's last part
  std::string error;
};

class NbdReader {
 public:
  // Takes bytes from the front of `input` up to the next event and
  // returns it.  Of a kept payload it takes at most `payload_room` bytes
  // (at least 1); a skipped payload is taken without events.
  ReaderEvent next(std::span<const uint8_t> &input,
                   size_t payload_room = std::numeric_limits<size_t>::max());

  ReadState state() const { return state_; }
  // Between two messages, nothing of the next one read yet.
  bool at_message_start() const {
    return (state_ == ReadState::request_header || state_ == ReadState::option_header) &&
           small_.empty();
  }
  bool between_requests() const { return state_ == ReadState::request_header && small_.empty(); }
  bool negotiating() const {
    return state_ == ReadState::client_flags || state_ == ReadState::option_header ||
           state_ == ReadState::option_data;
  }
  bool in_payload() const { return state_ == ReadState::payload || state_ == ReadState::discard; }
  // Bytes of the kept payload still to come.
  uint64_t payload_left() const { return state_ == ReadState::payload ? left_ : 0; }

  // After an option: it chose the export, requests follow.
  void start_transmission() { enter(state_, ReadState::request_header); }
  // After a request: its `length` bytes of payload are kept / skipped.
  void keep_payload(uint32_t length);
  void skip_payload(uint64_t length);
  // The session ends: no more events.
  void close() {
    if (state_ != ReadState::closed) enter(state_, ReadState::closed);
  }

 private:
  size_t fixed_size() const;
  ReaderEvent complete_message();

  ReadState state_ = ReadState::client_flags;
  OptionHeader option_;  // the option whose data is being read
  WireBytes small_;      // the fixed-size message or option data gathered so far
  WireBytes message_;    // the last complete one, which an event may point into
  uint64_t left_ = 0;    // payload bytes still to come
};

}  // namespace dsktool::serve

#endif
