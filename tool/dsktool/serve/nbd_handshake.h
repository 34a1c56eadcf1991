// The server's side of the fixed newstyle handshake: the greeting, the
// client's flags and option haggling up to the transmission phase.
#ifndef DSKTOOL_SERVE_NBD_HANDSHAKE_H
#define DSKTOOL_SERVE_NBD_HANDSHAKE_H

#include <cstdint>
#include <span>
#include <string>
#include "wire_bytes.h"

namespace nbd {

// What the handshake tells a client about the one export.
struct ExportInfo {
  std::string name;           // also reachable as the default (empty) name
  uint64_t size = 0;          // bytes
  uint16_t flags = 0;         // transmission flags
  uint32_t preferred_block = 4096;
};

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
  kContinue,      // reply sent; wait for the next option
  kTransmission,  // the export was chosen; requests follow
  kAbort,         // the client asked to end the session (reply sent)
  kReject,        // the session must end; `message` says why
};
struct OptionResult {
  OptionOutcome outcome = OptionOutcome::kContinue;
  std::string message;
};

// Answers one option, appending its replies to `out`.
OptionResult handle_option(uint32_t option, std::span<const uint8_t> data,
                           const ExportInfo &info, bool no_zeroes, WireBytes &out);

}  // namespace nbd

#endif
