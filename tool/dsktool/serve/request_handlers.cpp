#include "request_handlers.h"

#include <algorithm>

#include "error_text.h"
#include "request_check.h"

namespace dsktool::serve {

namespace {

// Called on the thread that made the transfer, right after it: the
// library's detail of the failure (a remote read's cause) is still there.
std::string describe_failure(const std::string &what, uint64_t offset, uint64_t length,
                             const ExportResult &result) {
  const std::string detail = dsktool::library_detail(result.code);
  return what + " of " + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
         " failed at sector " + std::to_string(result.sector) + ": " +
         (detail.empty() ? std::string(dsktool::error_reason(result.code)) : detail) + " (code " +
         std::to_string(static_cast<int>(result.code)) + ")";
}

// Even after structured replies are negotiated, only READ and BLOCK_STATUS use them here; the
// other commands are still answered with simple replies.
bool wants_structured(const Request &request, bool structured) {
  return structured && (request.type == kCmdRead || request.type == kCmdBlockStatus);
}

void append_error_chunk(WireBytes &out, uint64_t handle, uint32_t error,
                        std::string_view message) {
  // The chunk's payload is a 4-byte error, a 2-byte message length and the message, so "read
  // failed" (11 bytes) gives 17. The same cut length must be used in the header, the length field
  // and the text, or the client loses its place in the stream.
  const size_t length = std::min<size_t>(message.size(), kMaxString);
  append_chunk_header(out, kReplyFlagDone, kReplyTypeError, handle,
                      static_cast<uint32_t>(6 + length));
  append_be32(out, error);
  append_be16(out, static_cast<uint16_t>(length));
  append_bytes(out, message.substr(0, length));
}

HandlerResult simple(uint32_t error, uint64_t handle, std::string failure = {}) {
  HandlerResult result;
  append_simple_reply(result.reply, error, handle);
  result.failure = std::move(failure);
  return result;
}

HandlerResult read_simple(const Request &request, DiskExport &disk) {
  HandlerResult result;
  append_simple_reply(result.reply, 0, request.handle);
  const size_t data_at = result.reply.size();
  result.reply.resize(data_at + request.length);
  const ExportResult r = disk.read(
      request.offset, std::span<uint8_t>(result.reply).subspan(data_at, request.length));
  if (r) return result;
  // The buffer with the success header and the partly read data is dropped whole; the client gets
  // a fresh reply with the error alone.
  return simple(kEio, request.handle,
                describe_failure("read", request.offset, request.length, r));
}

// Structured chunks for [offset, offset + length) of a read: the stored
// parts as data chunks, the parts no image holds as hole chunks (unless the
// client asked for one chunk), the last chunk marked done when `done`.  The
// data is read straight into the reply as one data chunk, and the block
// maps are looked at once, in that same read; only when it found holes is
// the reply laid out again around them.  False when the read failed: `out`
// is then left empty and `failure` says why.
bool structured_chunks(uint64_t handle, uint64_t offset, uint32_t length, bool one_chunk,
                       bool done, DiskExport &disk, WireBytes &out, std::string &failure) {
  const uint16_t last_flags = done ? kReplyFlagDone : 0;
  // The chunk's payload is the 8-byte offset followed by the data.
  append_chunk_header(out, last_flags, kReplyTypeOffsetData, handle, 8 + length);
  append_be64(out, offset);
  const size_t data_at = out.size();
  out.resize(data_at + length);
  const std::span<uint8_t> data = std::span<uint8_t>(out).subspan(data_at, length);
  std::vector<Extent> holes;
  const ExportResult r = one_chunk ? disk.read(offset, data)
                                   : disk.read_with_holes(offset, data, holes);
  if (!r) {
    failure = describe_failure("read", offset, length, r);
    out.clear();
    return false;
  }
  if (holes.empty()) return true;
  // `data` points into `out`, which is about to be cleared and rebuilt, so the bytes must be
  // copied first.
  const std::vector<uint8_t> bytes(data.begin(), data.end());
  out.clear();
  uint64_t at = offset;
  const uint64_t end = offset + length;
  size_t next_hole = 0;
  // Each turn emits one run, either a hole or the data up to the next hole. For offset 0, length
  // 4096 and a hole at 1024 of 1024 bytes, the runs are data 0 to 1024, hole 1024 to 2048 and data
  // 2048 to 4096. The holes must be in ascending order, must not overlap and must lie inside the
  // range, or `at` would not land on their starts and on `end`.
  while (at < end) {
    const bool in_hole = next_hole < holes.size() && holes[next_hole].offset == at;
    const uint64_t piece_end =
        in_hole ? holes[next_hole].offset + holes[next_hole].length
                : (next_hole < holes.size() ? holes[next_hole].offset : end);
    // Only the run that reaches the end may carry the done flag; the client takes the reply as
    // complete there.
    const uint16_t flags = piece_end == end ? last_flags : 0;
    const auto run = static_cast<uint32_t>(piece_end - at);
    if (in_hole) {
      // A hole chunk has a fixed payload of 12 bytes: the 8-byte offset and the 4-byte length,
      // with no data.
      append_chunk_header(out, flags, kReplyTypeOffsetHole, handle, 12);
      append_be64(out, at);
      append_be32(out, run);
      ++next_hole;
    } else {
      append_chunk_header(out, flags, kReplyTypeOffsetData, handle, 8 + run);
      append_be64(out, at);
      const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at - offset);
      out.insert(out.end(), from, from + run);
    }
    at = piece_end;
  }
  return true;
}

HandlerResult read_structured(const Request &request, DiskExport &disk) {
  HandlerResult result;
  WireBytes &out = result.reply;
  // An empty read has no data to put in a chunk, so one empty chunk marked done completes the
  // reply.
  if (request.length == 0) {
    append_chunk_header(out, kReplyFlagDone, kReplyTypeNone, request.handle, 0);
    return result;
  }
  const bool one_chunk = (request.flags & kCmdFlagDf) != 0;
  // On failure structured_chunks leaves `out` empty, so the error chunk becomes the whole reply.
  // The detailed text stays in `failure`, and the client sees only the short message.
  if (!structured_chunks(request.handle, request.offset, request.length, one_chunk, true, disk,
                         out, result.failure))
    append_error_chunk(out, request.handle, kEio, "read failed");
  return result;
}

HandlerResult block_status(const Request &request, DiskExport &disk) {
  const bool one = (request.flags & kCmdFlagReqOne) != 0;
  const std::vector<Extent> runs =
      disk.allocation(request.offset, request.length, one ? 1 : kMaxExtentsPerReply);
  HandlerResult result;
  // The payload is the 4-byte context id and 8 bytes per extent (length and state flags), so three
  // runs make 28 bytes.
  append_chunk_header(result.reply, kReplyFlagDone, kReplyTypeBlockStatus, request.handle,
                      static_cast<uint32_t>(4 + 8 * runs.size()));
  append_be32(result.reply, kAllocationContextId);
  for (const Extent &run : runs) {
    append_be32(result.reply, static_cast<uint32_t>(run.length));
    append_be32(result.reply, (run.hole ? kStateHole : 0) | (run.zero ? kStateZero : 0));
  }
  return result;
}

// Commits to storage when the request asks for it; false on failure.
bool commit_if_asked(const Request &request, DiskExport &disk) {
  return (request.flags & kCmdFlagFua) == 0 || disk.flush();
}

HandlerResult write_zeroes(const Request &request, DiskExport &disk) {
  if ((request.flags & kCmdFlagFastZero) != 0) {
    // Fast only where the block maps already say zero; anything else would
    // be as slow as a write, and the client asked to be told so at once.
    if (!disk.reads_as_zeroes(request.offset, request.length))
      return simple(kEnotsup, request.handle);
  } else if (const ExportResult r = disk.write_zeroes(request.offset, request.length,
                                                     (request.flags & kCmdFlagNoHole) == 0);
             !r) {
    return simple(kEio, request.handle,
                  describe_failure("zeroing", request.offset, request.length, r));
  }
  if (!commit_if_asked(request, disk))
    return simple(kEio, request.handle, "commit to storage failed after zeroing");
  return simple(0, request.handle);
}

}  // namespace

// An upper bound used before the reply exists, so it has to grow with any change that lengthens a
// reply. A READ of 4096 bytes gives 4096 + 256 + 64 = 4416; the 256 is 32 bytes for each of its 8
// sectors, above the 28 a data chunk header takes.
size_t reply_bytes_needed(const Request &request) {
  // Generous for every header and chunk a reply may carry.
  constexpr size_t kOverhead = 64;
  switch (request.type) {
    case kCmdRead:
      // The data, and at most one chunk header (28 bytes) per 512 bytes
      // when stored sectors and holes alternate sector by sector.
      return size_t{request.length} + request.length / 16 + kOverhead;
    case kCmdBlockStatus:
      return 8 * kMaxExtentsPerReply + kOverhead;
    default:
      return kOverhead;
  }
}

// WRITE has no case here, because its payload is not passed in; it goes through handle_writes or
// the streamed functions, and would get kEinval from the default.
HandlerResult handle_request(const Request &request, DiskExport &disk, bool structured) {
  switch (request.type) {
    case kCmdRead:
      return structured ? read_structured(request, disk) : read_simple(request, disk);
    case kCmdFlush:
      if (disk.flush()) return simple(0, request.handle);
      return simple(kEio, request.handle,
                    "flush failed: the image could not be committed to storage");
    case kCmdTrim:
      // Advisory: the blocks stay as they are.  Making a block absent
      // would show the parent's data in a difference image.
      return simple(0, request.handle);
    case kCmdCache:
      if (const ExportResult r = disk.cache(request.offset, request.length); !r)
        return simple(kEio, request.handle,
                      describe_failure("cache", request.offset, request.length, r));
      return simple(0, request.handle);
    case kCmdWriteZeroes:
      return write_zeroes(request, disk);
    case kCmdBlockStatus:
      return block_status(request, disk);
    default:
      return simple(kEinval, request.handle);
  }
}

// `data` is the payload of all the merged writes, joined in disk order from `offset`. Two writes
// of 4096 bytes at 0 and 4096 become one write of 8192 at 0 with two handles. They share one
// outcome: if the call fails, each handle gets kEio, even if its own part was stored.
HandlerResult handle_writes(uint64_t offset, std::span<const uint8_t> data,
                            const std::vector<uint64_t> &handles, bool fua, DiskExport &disk) {
  HandlerResult result;
  const ExportResult r = disk.write(offset, data);
  uint32_t error = r ? 0 : kEio;
  if (!r) result.failure = describe_failure("write", offset, data.size(), r);
  // One flush covers the whole group. It comes after the write, so that it commits the new data,
  // and is skipped if the write failed.
  if (r && fua && !disk.flush()) {
    error = kEio;
    result.failure = "commit to storage failed after a write";
  }
  for (const uint64_t handle : handles) append_simple_reply(result.reply, error, handle);
  return result;
}

// An empty string means success. Nothing is flushed here, even for FUA; streamed_write_reply does
// that once, after the last piece.
std::string write_piece(uint64_t offset, std::span<const uint8_t> data, DiskExport &disk) {
  const ExportResult r = disk.write(offset, data);
  return r ? std::string() : describe_failure("write", offset, data.size(), r);
}

HandlerResult streamed_write_reply(uint64_t handle, bool written, bool fua, DiskExport &disk) {
  // No failure text is given, since write_piece has already returned one for the piece that
  // failed.
  if (!written) return simple(kEio, handle);
  if (fua && !disk.flush()) return simple(kEio, handle, "commit to storage failed after a write");
  return simple(0, handle);
}

PieceResult read_piece(const Request &request, uint64_t offset, uint32_t length,
                       bool structured, DiskExport &disk) {
  PieceResult result;
  // Position alone tells a piece's role. A request at 1 MiB of 5 MiB, cut at 2 MiB boundaries, has
  // pieces at 1, 2 and 4 MiB. The first starts at the request's offset and carries the simple
  // header; the last ends at 6 MiB and carries the structured done flag.
  const bool first = offset == request.offset;
  const bool last = offset + length == request.offset + request.length;
  if (structured) {
    const bool one_chunk = (request.flags & kCmdFlagDf) != 0;
    if (structured_chunks(request.handle, offset, length, one_chunk, last, disk, result.bytes,
                          result.failure))
      return result;
    // Error chunks may follow data chunks already sent, so a structured read can fail at any piece
    // and still end its reply properly.
    append_error_chunk(result.bytes, request.handle, kEio, "read failed");
    result.ends_reply = true;
    return result;
  }
  if (first) append_simple_reply(result.bytes, 0, request.handle);
  const size_t data_at = result.bytes.size();
  result.bytes.resize(data_at + length);
  const ExportResult r =
      disk.read(offset, std::span<uint8_t>(result.bytes).subspan(data_at, length));
  if (r) return result;
  result.failure = describe_failure("read", offset, length, r);
  result.bytes.clear();
  result.ends_reply = true;
  // If the first piece fails, its success header has not left this buffer and an error reply can
  // replace it. After a later piece fails, the client is already counting data bytes and would
  // take an error header for data, so nothing is appended and `broken` is set.
  if (first)
    append_simple_reply(result.bytes, kEio, request.handle);
  else
    result.broken = true;
  return result;
}

void append_refusal(WireBytes &out, const Request &request, uint32_t error,
                    const std::string &reason, bool structured) {
  // The reason reaches the client only in an error chunk; a simple reply has room for the error
  // number alone.
  if (wants_structured(request, structured))
    append_error_chunk(out, request.handle, error, reason);
  else
    append_simple_reply(out, error, request.handle);
}

}  // namespace dsktool::serve
