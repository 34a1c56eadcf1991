// The server's side of the fixed newstyle handshake: the greeting, the
// client's flags and option haggling up to the transmission phase.
#ifndef DSKTOOL_SERVE_NBD_HANDSHAKE_H
#define DSKTOOL_SERVE_NBD_HANDSHAKE_H

#include <cstdint>
#include <span>
#include <string>
#include "wire_bytes.h"

namespace dsktool::serve {

// What the handshake tells a client about the one export.
struct ExportInfo {
  std::string name;           // also reachable as the default (empty) name
  uint64_t size = 0;          // bytes
  uint16_t flags = 0;         // transmission flags, before negotiation adds any
  uint32_t preferred_block = 4096;
};

// What one client has negotiated so far.
struct Negotiated {
  bool no_zeroes = false;           // no 124 zero bytes after EXPORT_NAME
  bool structured = false;          // structured replies
  bool allocation_context = false;  // base:allocation selected for BLOCK_STATUS
};

// The transmission flags a client with `negotiated` is told: DF only with
// structured replies.
uint16_t transmission_flags(const ExportInfo &info, const Negotiated &negotiated);

// Appends the server's opening: both magics and the handshake flags.
void append_greeting(WireBytes &out);

// The client's 32-bit flags: accepted when they name only flags the server
// offered.  On refusal, `error` says why.
struct ClientFlags {
  bool ok = false;
  bool no_zeroes = false;
  std::string error;
};
ClientFlags parse_client_flags(std::span<const uint8_t> bytes);

// The 16-byte header in front of each option.
struct OptionHeader {
  bool ok = false;
  uint32_t option = 0;
  uint32_t length = 0;
  std::string error;  // when not ok: bad magic, or data longer than allowed
};
OptionHeader parse_option_header(std::span<const uint8_t> bytes);

enum class OptionOutcome {
  next_option,   // reply sent; wait for the next option
  transmission,  // the export was chosen; requests follow
  abort,         // the client asked to end the session (reply sent)
  reject,        // the session must end; `message` says why
};
struct OptionResult {
  OptionOutcome outcome = OptionOutcome::next_option;
  std::string message;
};

// Answers one option, appending its replies to `out` and recording what
// it negotiates in `negotiated`.
OptionResult handle_option(uint32_t option, std::span<const uint8_t> data,
                           const ExportInfo &info, Negotiated &negotiated, WireBytes &out);

}  // namespace dsktool::serve

#endif
