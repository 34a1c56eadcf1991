/*
 * Cuts the client's byte stream into events, one per call to next(). Flags, headers and option
 * data gather in small_ until complete, then complete_message() parses them; payload bytes are
 * handed out straight from the input or dropped. After a request event the owner must call
 * keep_payload() or skip_payload() before the next next(), or the payload would be parsed as a
 * request header.
 */
#include "nbd_reader.h"

#include <algorithm>

namespace dsktool::serve {

void NbdReader::keep_payload(uint32_t length) {
  // With nothing to read the state stays request_header; no payload event follows, so the owner
  // gets no `last`.
  if (length == 0) return;
  left_ = length;
  enter(state_, ReadState::payload);
}

void NbdReader::skip_payload(uint64_t length) {
  if (length == 0) return;
  left_ = length;
  enter(state_, ReadState::discard);
}

size_t NbdReader::fixed_size() const {
  switch (state_) {
    case ReadState::client_flags: return kClientFlagsSize;
    case ReadState::option_header: return kOptionHeaderSize;
    case ReadState::option_data: return option_.length;
    case ReadState::request_header: return kRequestSize;
    default: return 0;
  }
}

ReaderEvent NbdReader::next(std::span<const uint8_t> &input, size_t payload_room) {
  while (!input.empty()) {
    switch (state_) {
      // Takes nothing, so a caller looping until the input is empty must also check for this
      // state.
      case ReadState::closed: return {};
      case ReadState::payload: {
        // At least one byte is taken even with no room, so each call makes progress.
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({left_, input.size(), std::max<size_t>(payload_room, 1)}));
        ReaderEvent event;
        event.kind = ReaderEvent::Kind::payload;
        event.data = input.first(n);
        input = input.subspan(n);
        left_ -= n;
        event.last = left_ == 0;
        if (event.last) enter(state_, ReadState::request_header);
        return event;
      }
      case ReadState::discard: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, input.size()));
        input = input.subspan(n);
        left_ -= n;
        if (left_ == 0) enter(state_, ReadState::request_header);
        continue;
      }
      default: break;
    }
    const size_t need = fixed_size();
    // A 28-byte request arriving as 10 then 30 bytes takes 10, then 18, and leaves 12 in `input`.
    const size_t n = std::min(need - small_.size(), input.size());
    small_.insert(small_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    input = input.subspan(n);
    if (small_.size() < need) break;
    ReaderEvent event = complete_message();
    if (event.kind != ReaderEvent::Kind::need_input) return event;
  }
  return {};
}

// The fixed-size message (or option data) in small_ is complete.
ReaderEvent NbdReader::complete_message() {
  // The event's data points into message_, while small_ must be empty for the next message's
  // count.
  message_.swap(small_);
  small_.clear();
  ReaderEvent event;
  switch (state_) {
    case ReadState::client_flags:
      event.flags = parse_client_flags(message_);
      if (!event.flags.ok) {
        event.kind = ReaderEvent::Kind::violation;
        event.error = event.flags.error;
        return event;
      }
      event.kind = ReaderEvent::Kind::client_flags;
      enter(state_, ReadState::option_header);
      return event;
    case ReadState::option_header:
      option_ = parse_option_header(message_);
      if (!option_.ok) {
        event.kind = ReaderEvent::Kind::violation;
        event.error = option_.error;
        return event;
      }
      // An option without data is reported now; in option_data it would wait for another input
      // byte.
      if (option_.length > 0) {
        enter(state_, ReadState::option_data);
        return event;  // need_input: the data follows
      }
      event.kind = ReaderEvent::Kind::option;
      event.option = option_;
      return event;
    case ReadState::option_data:
      enter(state_, ReadState::option_header);
      event.kind = ReaderEvent::Kind::option;
      event.option = option_;
      event.data = message_;
      return event;
    case ReadState::request_header:
      event.kind = ReaderEvent::Kind::request;
      event.request = decode_request(message_);
      return event;
    default:
      return event;
  }
}

}  // namespace dsktool::serve
