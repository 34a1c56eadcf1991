/*
 * Decides from the header alone whether a request is served, refused or ends the connection.
 * check_request runs its tests in a fixed order and the first that fails gives the verdict, while
 * the small predicates say which tests apply to a command. No disk is touched and no state is
 * kept.
 */
#include "request_check.h"

namespace dsktool::serve {

namespace {

// The command flags each command takes.  FUA is accepted on every command
// (the protocol asks that of a server that offers it); DF only once
// structured replies are negotiated.
uint16_t allowed_flags(uint16_t type, bool structured) {
  switch (type) {
    case kCmdRead:
      return kCmdFlagFua | (structured ? kCmdFlagDf : 0);
    case kCmdWriteZeroes:
      return kCmdFlagFua | kCmdFlagNoHole | kCmdFlagFastZero;
    case kCmdBlockStatus:
      return kCmdFlagFua | kCmdFlagReqOne;
    default:
      return kCmdFlagFua;
  }
}

// Relies on the NBD command numbers running without a gap from READ to BLOCK_STATUS; supporting a
// higher command means raising this bound.
bool known(uint16_t type) { return type <= kCmdBlockStatus; }

bool writes(uint16_t type) {
  return type == kCmdWrite || type == kCmdWriteZeroes || type == kCmdTrim;
}

bool has_range(uint16_t type) { return type != kCmdDisc && type != kCmdFlush; }

// Subtracting instead of adding avoids overflow. An offset equal to size passes with length 0
// only.
bool in_range(uint64_t offset, uint32_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The payload count goes along with a refusal because a refused WRITE's data still follows its
// header and has to be skipped to find the next request.
RequestCheck refuse(uint32_t error, std::string reason, uint32_t payload) {
  return {RequestVerdict::refuse, error, std::move(reason), payload};
}

}  // namespace

std::string command_name(uint16_t type) {
  switch (type) {
    case kCmdRead: return "READ";
    case kCmdWrite: return "WRITE";
    case kCmdDisc: return "DISC";
    case kCmdFlush: return "FLUSH";
    case kCmdTrim: return "TRIM";
    case kCmdCache: return "CACHE";
    case kCmdWriteZeroes: return "WRITE_ZEROES";
    case kCmdBlockStatus: return "BLOCK_STATUS";
    default: return "command " + std::to_string(type);
  }
}

RequestCheck check_request(const Request &request, const ExportInfo &info,
                           const Negotiated &negotiated) {
  // Without the magic there is no telling where the next request starts, so no reply is tried and
  // the payload is given as 0.
  if (request.magic != kRequestMagic)
    return {RequestVerdict::disconnect, 0, "a request does not start with the request magic", 0};
  const uint16_t type = request.type;
  const uint32_t payload = type == kCmdWrite ? request.length : 0;
  if ((type == kCmdRead || type == kCmdWrite) && request.length > kMaxPayload)
    return refuse(negotiated.structured ? kEoverflow : kEinval,
                  "a request of " + std::to_string(request.length) + " bytes exceeds the limit of " +
                      std::to_string(kMaxPayload) + " bytes",
                  payload);
  // Tested before the flags, since allowed_flags has a default and would let an unknown command
  // through.
  if (!known(type)) return refuse(kEinval, "unknown command", payload);
  if ((request.flags & ~allowed_flags(type, negotiated.structured)) != 0)
    return refuse(kEinval, "flags the command does not take", payload);
  if (writes(type) && (info.flags & kTransReadOnly) != 0)
    return refuse(kEperm, "the export is read-only", payload);
  // Running past the end is "no space" for the commands that store data, WRITE and WRITE_ZEROES;
  // the others, TRIM included, get kEinval.
  if (has_range(type) && !in_range(request.offset, request.length, info.size))
    return refuse(type == kCmdWrite || type == kCmdWriteZeroes ? kEnospc : kEinval,
                  "the range runs past the end of the disk", payload);
  if (type == kCmdFlush && (request.offset != 0 || request.length != 0))
    return refuse(kEinval, "a flush must have offset and length 0", payload);
  if (type == kCmdBlockStatus) {
    if (!negotiated.allocation_context)
      return refuse(kEinval, "no metadata context was negotiated", payload);
    if (request.length == 0) return refuse(kEinval, "an empty range", payload);
  }
  return {RequestVerdict::serve, 0, {}, payload};
}

}  // namespace dsktool::serve
