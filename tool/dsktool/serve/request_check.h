// The one check of a transmission request before it is served: every
// field the client chose (magic, command, flags, range, what was
// negotiated) is validated here, so that the handlers assume valid input.
#ifndef DSKTOOL_SERVE_REQUEST_CHECK_H
#define DSKTOOL_SERVE_REQUEST_CHECK_H

#include <cstdint>
#include <string>

#include "nbd_handshake.h"
#include "nbd_protocol.h"

namespace dsktool::serve {

enum class RequestVerdict {
  serve,       // valid: run it
  refuse,      // answer with `error`; the connection goes on
  disconnect,  // the stream cannot be followed any more: end the connection
};

struct RequestCheck {
  RequestVerdict verdict = RequestVerdict::serve;
  uint32_t error = 0;    // the reply's error value, for refuse
  std::string reason;    // why, for refuse and disconnect
  uint32_t payload = 0;  // bytes that follow the header (WRITE), served or skipped
};

RequestCheck check_request(const Request &request, const ExportInfo &info,
                           const Negotiated &negotiated);

// "READ", "WRITE", ... or "command N", for messages.
std::string command_name(uint16_t type);

}  // namespace dsktool::serve

#endif
