// Constants of the network block device protocol (fixed newstyle handshake,
// simple and structured replies, the base:allocation metadata context) and
// the big-endian encoding of its fields.
#ifndef DSKTOOL_SERVE_NBD_PROTOCOL_H
#define DSKTOOL_SERVE_NBD_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include "wire_bytes.h"

namespace dsktool::serve {

// Handshake magics.
inline constexpr uint64_t kInitMagic = 0x4e42444d41474943ULL;    // "NBDMAGIC"
inline constexpr uint64_t kOptionMagic = 0x49484156454F5054ULL;  // "IHAVEOPT"
inline constexpr uint64_t kOptionReplyMagic = 0x3e889045565a9ULL;

// Handshake flags (server) and client flags.
inline constexpr uint16_t kFlagFixedNewstyle = 1u << 0;
inline constexpr uint16_t kFlagNoZeroes = 1u << 1;
inline constexpr uint32_t kClientFixedNewstyle = 1u << 0;
inline constexpr uint32_t kClientNoZeroes = 1u << 1;

// Options.
inline constexpr uint32_t kOptExportName = 1;
inline constexpr uint32_t kOptAbort = 2;
inline constexpr uint32_t kOptList = 3;
inline constexpr uint32_t kOptInfo = 6;
inline constexpr uint32_t kOptGo = 7;
inline constexpr uint32_t kOptStructuredReply = 8;
inline constexpr uint32_t kOptListMetaContext = 9;
inline constexpr uint32_t kOptSetMetaContext = 10;

// Option reply types.
inline constexpr uint32_t kRepAck = 1;
inline constexpr uint32_t kRepServer = 2;
inline constexpr uint32_t kRepInfo = 3;
inline constexpr uint32_t kRepMetaContext = 4;
inline constexpr uint32_t kRepErrUnsup = 0x80000001u;
inline constexpr uint32_t kRepErrInvalid = 0x80000003u;
inline constexpr uint32_t kRepErrUnknown = 0x80000006u;
inline constexpr uint32_t kRepErrShutdown = 0x80000007u;
inline constexpr uint32_t kRepErrTooBig = 0x80000009u;

// Information items of INFO and GO.
inline constexpr uint16_t kInfoExport = 0;
inline constexpr uint16_t kInfoName = 1;
inline constexpr uint16_t kInfoBlockSize = 3;

// Transmission flags.
inline constexpr uint16_t kTransHasFlags = 1u << 0;
inline constexpr uint16_t kTransReadOnly = 1u << 1;
inline constexpr uint16_t kTransSendFlush = 1u << 2;
inline constexpr uint16_t kTransSendFua = 1u << 3;
inline constexpr uint16_t kTransSendTrim = 1u << 5;
inline constexpr uint16_t kTransSendWriteZeroes = 1u << 6;
inline constexpr uint16_t kTransSendDf = 1u << 7;
inline constexpr uint16_t kTransCanMultiConn = 1u << 8;
inline constexpr uint16_t kTransSendCache = 1u << 10;
inline constexpr uint16_t kTransSendFastZero = 1u << 11;

// Requests.
inline constexpr uint32_t kRequestMagic = 0x25609513u;
inline constexpr uint16_t kCmdRead = 0;
inline constexpr uint16_t kCmdWrite = 1;
inline constexpr uint16_t kCmdDisc = 2;
inline constexpr uint16_t kCmdFlush = 3;
inline constexpr uint16_t kCmdTrim = 4;
inline constexpr uint16_t kCmdCache = 5;
inline constexpr uint16_t kCmdWriteZeroes = 6;
inline constexpr uint16_t kCmdBlockStatus = 7;

// Command flags.
inline constexpr uint16_t kCmdFlagFua = 1u << 0;
inline constexpr uint16_t kCmdFlagNoHole = 1u << 1;
inline constexpr uint16_t kCmdFlagDf = 1u << 2;
inline constexpr uint16_t kCmdFlagReqOne = 1u << 3;
inline constexpr uint16_t kCmdFlagFastZero = 1u << 4;

// Replies.
inline constexpr uint32_t kSimpleReplyMagic = 0x67446698u;
inline constexpr uint32_t kStructuredReplyMagic = 0x668e33efu;
inline constexpr uint16_t kReplyFlagDone = 1u << 0;
inline constexpr uint16_t kReplyTypeNone = 0;
inline constexpr uint16_t kReplyTypeOffsetData = 1;
inline constexpr uint16_t kReplyTypeOffsetHole = 2;
inline constexpr uint16_t kReplyTypeBlockStatus = 5;
inline constexpr uint16_t kReplyTypeError = 0x8001;

// The one metadata context: which parts of the disk are stored.
inline constexpr std::string_view kAllocationContext = "base:allocation";
inline constexpr uint32_t kAllocationContextId = 1;
inline constexpr uint32_t kStateHole = 1u << 0;
inline constexpr uint32_t kStateZero = 1u << 1;

// Error values carried in replies.
inline constexpr uint32_t kEperm = 1;
inline constexpr uint32_t kEio = 5;
inline constexpr uint32_t kEinval = 22;
inline constexpr uint32_t kEnospc = 28;
inline constexpr uint32_t kEoverflow = 75;
inline constexpr uint32_t kEnotsup = 95;
inline constexpr uint32_t kEshutdown = 108;

// Sizes on the wire.
inline constexpr size_t kGreetingSize = 18;      // two magics, handshake flags
inline constexpr size_t kClientFlagsSize = 4;
inline constexpr size_t kOptionHeaderSize = 16;  // magic, option, length
inline constexpr size_t kRequestSize = 28;
inline constexpr size_t kSimpleReplySize = 16;
inline constexpr size_t kStructuredReplySize = 20;
inline constexpr size_t kExportNameZeroes = 124;

// The largest READ or WRITE payload the server takes (advertised as the
// maximum block size).  A longer request gets an error reply (EOVERFLOW
// with structured replies, else EINVAL); a longer write's payload is read
// and dropped first, so the connection stays usable.
inline constexpr uint32_t kMaxPayload = 64u << 20;
// The largest option data the server reads; longer ends the connection.
inline constexpr uint32_t kMaxOptionData = 64u << 10;
// The longest string (export name, context query) the protocol allows.
inline constexpr uint32_t kMaxString = 4096;

// Big-endian loads from a span that holds at least the field.
uint16_t load_be16(std::span<const uint8_t> bytes, size_t at);
uint32_t load_be32(std::span<const uint8_t> bytes, size_t at);
uint64_t load_be64(std::span<const uint8_t> bytes, size_t at);

// Big-endian stores at a position of a buffer that holds the field.
void store_be32(std::span<uint8_t> bytes, size_t at, uint32_t value);
void store_be64(std::span<uint8_t> bytes, size_t at, uint64_t value);

// Appending fields to an outgoing byte stream.
void append_be16(WireBytes &out, uint16_t value);
void append_be32(WireBytes &out, uint32_t value);
void append_be64(WireBytes &out, uint64_t value);
void append_bytes(WireBytes &out, std::string_view text);

// A decoded transmission request header.
struct Request {
  uint32_t magic = 0;
  uint16_t flags = 0;
  uint16_t type = 0;
  uint64_t handle = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};
Request decode_request(std::span<const uint8_t> header);

// Appends a simple reply header (no data).
void append_simple_reply(WireBytes &out, uint32_t error, uint64_t handle);

// Appends a structured reply chunk header; `length` bytes of chunk payload
// follow.
void append_chunk_header(WireBytes &out, uint16_t flags, uint16_t type, uint64_t handle,
                         uint32_t length);

// Appends one option reply with its data.
void append_option_reply(WireBytes &out, uint32_t option, uint32_t type,
                         std::span<const uint8_t> data);

}  // namespace dsktool::serve

#endif
