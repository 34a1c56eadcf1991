/*
 * Answers NBD requests one at a time with simple replies. plan_request looks only at the header,
 * to tell how many payload bytes must be read before the request can run. serve_request then picks
 * the command's function, which checks the request, calls the DiskExport and appends one reply to
 * the caller's buffer. A request refused by those checks gets an error reply but an empty failure
 * text; that text is filled when a disk call fails.
 */
#include "nbd_transmission.h"

#include "error_text.h"

namespace nbd {

namespace {

// The length is compared with what is left after offset, not added to it, so a huge offset cannot
// wrap. With size 1000 and offset 900, length 100 passes and 101 fails. The first test keeps size
// - offset from underflowing.
bool in_range(uint64_t offset, uint32_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

std::string describe_failure(const char *what, const Request &request,
                             const ExportResult &result) {
  return std::string(what) + " of " + std::to_string(request.length) + " bytes at offset " +
         std::to_string(request.offset) + " failed at sector " +
         std::to_string(result.sector) + ": " + std::string(dsktool::error_reason(result.code)) +
         " (code " + std::to_string(static_cast<int>(result.code)) + ")";
}

RequestResult read(const Request &request, DiskExport &disk, WireBytes &out) {
  if (request.flags != 0 || !in_range(request.offset, request.length, disk.size())) {
    append_simple_reply(out, kEinval, request.handle);
    return {};
  }
  // The success header goes in ahead of the data, so a failed read must cut the buffer back to
  // this mark before appending the error reply. Replies already in `out` before it stay untouched.
  const size_t header_at = out.size();
  append_simple_reply(out, 0, request.handle);
  const size_t data_at = out.size();
  out.resize(data_at + request.length);
  const ExportResult result =
      disk.read(request.offset, std::span<uint8_t>(out).subspan(data_at, request.length));
  if (result) return {};
  out.resize(header_at);
  append_simple_reply(out, kEio, request.handle);
  return {false, describe_failure("read", request, result)};
}

RequestResult write(const Request &request, std::span<const uint8_t> payload,
                    DiskExport &disk, WireBytes &out) {
  uint32_t error = 0;
  // The first failed test decides the error, so a flagged write to a read-only disk gets kEinval,
  // not kEperm.
  if (request.flags != 0)
    error = kEinval;
  else if (!disk.writable())
    error = kEperm;
  else if (!in_range(request.offset, request.length, disk.size()))
    error = kEnospc;
  if (error != 0) {
    append_simple_reply(out, error, request.handle);
    return {};
  }
  const ExportResult result = disk.write(request.offset, payload);
  append_simple_reply(out, result ? 0 : kEio, request.handle);
  if (result) return {};
  return {false, describe_failure("write", request, result)};
}

RequestResult flush(const Request &request, DiskExport &disk, WireBytes &out) {
  if (request.flags != 0 || request.offset != 0 || request.length != 0) {
    append_simple_reply(out, kEinval, request.handle);
    return {};
  }
  if (disk.flush()) {
    append_simple_reply(out, 0, request.handle);
    return {};
  }
  append_simple_reply(out, kEio, request.handle);
  return {false, "flush failed: the image could not be committed to storage"};
}

}  // namespace

RequestPlan plan_request(const Request &request) {
  RequestPlan plan;
  if (request.magic != kRequestMagic) {
    plan.error = "a request does not start with the request magic";
    return plan;
  }
  const bool transfer = request.type == kCmdRead || request.type == kCmdWrite;
  // Only READ and WRITE are limited, as only their length counts bytes carried on the connection.
  if (transfer && request.length > kMaxPayload) {
    plan.error = "a request of " + std::to_string(request.length) +
                 " bytes exceeds the limit of " + std::to_string(kMaxPayload) + " bytes";
    return plan;
  }
  plan.ok = true;
  plan.payload = request.type == kCmdWrite ? request.length : 0;
  return plan;
}

RequestResult serve_request(const Request &request, std::span<const uint8_t> payload,
                            DiskExport &disk, WireBytes &out) {
  switch (request.type) {
    case kCmdRead:
      return read(request, disk, out);
    case kCmdWrite:
      return write(request, payload, disk, out);
    case kCmdDisc:
      return {true, {}};
    case kCmdFlush:
      return flush(request, disk, out);
    default:
      append_simple_reply(out, kEinval, request.handle);
      return {};
  }
}

}  // namespace nbd
