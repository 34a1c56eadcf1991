// Serving requests that check_request() has let through: each handler runs
// one command against the disk and builds its whole reply.  They may run on
// any thread, several at once.
#ifndef DSKTOOL_SERVE_REQUEST_HANDLERS_H
#define DSKTOOL_SERVE_REQUEST_HANDLERS_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disk_export.h"
#include "nbd_protocol.h"
#include "wire_bytes.h"

namespace dsktool::serve {

struct HandlerResult {
  WireBytes reply;
  std::string failure;  // a failure worth reporting, or empty
};

// The most descriptors one BLOCK_STATUS reply carries.
inline constexpr size_t kMaxExtentsPerReply = 4096;

// The reply bytes a request may need, for the memory budget.
size_t reply_bytes_needed(const Request &request);

// Runs `request` (not WRITE, not DISC).  `structured`: the client
// negotiated structured replies.
HandlerResult handle_request(const Request &request, DiskExport &disk, bool structured);

// One WRITE, or several adjacent ones merged: `data` is written at
// `offset` in one call, and every handle in `handles` gets the same
// answer.  `fua`: committed to storage before the replies.
HandlerResult handle_writes(uint64_t offset, std::span<const uint8_t> data,
                            const std::vector<uint64_t> &handles, bool fua, DiskExport &disk);

// One piece of a streamed READ reply: the bytes for [offset, offset +
// length) of `request`, the simple reply's header before the first piece.
// Structured replies carry each piece as chunks of its own, the last one
// marked done, so that a failure midway is an error chunk that ends the
// reply.  A simple reply cannot take back the data it has promised: a
// failure in a later piece leaves `broken` set and nothing to send, and
// the connection must be closed after what was sent.
struct PieceResult {
  WireBytes bytes;
  bool ends_reply = false;  // a failure: no further pieces follow
  bool broken = false;      // the simple reply cannot be completed
  std::string failure;
};
PieceResult read_piece(const Request &request, uint64_t offset, uint32_t length,
                       bool structured, DiskExport &disk);

// One piece of a streamed WRITE: empty, or the failure worth reporting.
std::string write_piece(uint64_t offset, std::span<const uint8_t> data, DiskExport &disk);
// The reply to a streamed WRITE once all its pieces are done: `written`
// when every piece landed; `fua`: committed to storage first.
HandlerResult streamed_write_reply(uint64_t handle, bool written, bool fua, DiskExport &disk);

// The reply refusing a request with `error`: simple, or an error chunk
// when the client reads structured replies (READ and BLOCK_STATUS).
void append_refusal(WireBytes &out, const Request &request, uint32_t error,
                    const std::string &reason, bool structured);

}  // namespace dsktool::serve

#endif
