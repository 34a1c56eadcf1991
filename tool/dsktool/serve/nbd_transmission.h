// The transmission phase: one request at a time, answered with simple
// replies.
#ifndef DSKTOOL_SERVE_NBD_TRANSMISSION_H
#define DSKTOOL_SERVE_NBD_TRANSMISSION_H

#include <cstdint>
#include <span>
#include <string>
#include "wire_bytes.h"

#include "disk_export.h"
#include "nbd_protocol.h"

namespace nbd {

// What a request header asks of the connection before it can be served:
// the payload bytes that follow it, or, when not ok, the reason the
// connection must end (bad magic, a payload beyond the limit).
struct RequestPlan {
  bool ok = false;
  uint32_t payload = 0;
  std::string error;
};
RequestPlan plan_request(const Request &request);

struct RequestResult {
  bool disconnect = false;  // the client sent DISC: no reply, end the session
  std::string failure;      // a library failure worth reporting, or empty
};

// Serves one request whose payload (for WRITE) has arrived, appending the
// reply to `out`.
RequestResult serve_request(const Request &request, std::span<const uint8_t> payload,
                            DiskExport &disk, WireBytes &out);

}  // namespace nbd

#endif
