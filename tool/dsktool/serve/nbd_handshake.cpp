/*
 * Builds and parses the messages of the NBD handshake, without touching a socket: input arrives as
 * complete byte spans, and answers are appended to a buffer the caller sends. After the greeting
 * and the client's flags, the caller parses one option header at a time and passes the option's
 * data to the dispatcher at the end. What the client has agreed to is kept in a Negotiated value
 * shared by the options, so their order matters: structured replies have to be agreed before a
 * metadata context can be set. The returned outcome tells the caller whether to enter
 * transmission, stop or refuse.
 */
#include "nbd_handshake.h"

#include <string_view>

#include "nbd_protocol.h"

namespace dsktool::serve {

namespace {

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// The one export answers to its own name and to the default (empty) name.
bool names_export(std::span<const uint8_t> name, const ExportInfo &info) {
  // The name is compared by length and bytes, as it comes from the wire without a terminating
  // zero.
  return name.empty() || std::string_view(reinterpret_cast<const char *>(name.data()),
                                          name.size()) == info.name;
}

void reply(WireBytes &out, uint32_t option, uint32_t type,
           std::span<const uint8_t> data = {}) {
  append_option_reply(out, option, type, data);
}

void reply_error(WireBytes &out, uint32_t option, uint32_t type,
                 std::string_view message) {
  append_option_reply(out, option, type, as_bytes(message));
}

// This option has no reply header in the protocol and so no way to send an error: an unknown name
// can only end the connection, and success is the bare size and flags, with transmission starting
// right after them.
OptionResult export_name(std::span<const uint8_t> data, const ExportInfo &info,
                         const Negotiated &negotiated, WireBytes &out) {
  if (!names_export(data, info))
    return {OptionOutcome::reject, "the client asked for an export that does not exist"};
  append_be64(out, info.size);
  append_be16(out, transmission_flags(info, negotiated));
  // The padding is part of the fixed layout unless both sides agreed to leave it out; a client
  // that expects it would otherwise take the first replies for padding.
  if (!negotiated.no_zeroes) out.resize(out.size() + kExportNameZeroes, 0);
  return {OptionOutcome::transmission, {}};
}

OptionResult list(uint32_t option, std::span<const uint8_t> data, const ExportInfo &info,
                  WireBytes &out) {
  if (!data.empty()) {
    reply_error(out, option, kRepErrInvalid, "LIST takes no data");
    return {};
  }
  // The entry carries the name with its own length in front, since the protocol allows further
  // text after it. An ACK then ends the list.
  WireBytes entry;
  append_be32(entry, static_cast<uint32_t>(info.name.size()));
  append_bytes(entry, info.name);
  reply(out, option, kRepServer, entry);
  reply(out, option, kRepAck);
  return {};
}

// Each payload starts with its item number, by which the client tells the replies to one option
// apart.
void info_reply(WireBytes &out, uint32_t option, uint16_t item, const ExportInfo &info,
                const Negotiated &negotiated) {
  WireBytes data;
  append_be16(data, item);
  if (item == kInfoExport) {
    append_be64(data, info.size);
    append_be16(data, transmission_flags(info, negotiated));
  } else if (item == kInfoName) {
    append_bytes(data, info.name);
  } else if (item == kInfoBlockSize) {
    // Minimum, preferred and maximum block size, in that order. A minimum of 1 means that requests
    // need no alignment.
    append_be32(data, 1);
    append_be32(data, info.preferred_block);
    append_be32(data, kMaxPayload);
  }
  reply(out, option, kRepInfo, data);
}

// INFO and GO: name length, name, count of information requests, requests.
OptionResult info_or_go(uint32_t option, std::span<const uint8_t> data, const ExportInfo &info,
                        const Negotiated &negotiated, WireBytes &out) {
  // Six bytes are the least possible, 4 for the name length and 2 for the request count. This
  // check also keeps the subtraction below from wrapping.
  if (data.size() < 6) {
    reply_error(out, option, kRepErrInvalid, "option data too short");
    return {};
  }
  const uint32_t name_length = load_be32(data, 0);
  if (name_length > data.size() - 6) {
    reply_error(out, option, kRepErrInvalid, "export name longer than the option");
    return {};
  }
  const size_t count_at = 4 + size_t{name_length};
  const uint16_t requests = load_be16(data, count_at);
  // The sizes must match exactly. For the name "disk" and one request, the count is at offset 8
  // and the option is 8 + 2 + 2 = 12 bytes long.
  if (data.size() != count_at + 2 + size_t{requests} * 2) {
    reply_error(out, option, kRepErrInvalid, "information requests do not fill the option");
    return {};
  }
  if (!names_export(data.subspan(4, name_length), info)) {
    reply_error(out, option, kRepErrUnknown, "no such export");
    return {};
  }
  // Each item is answered once, however often it is asked for: the
  // replies to one option stay a few bytes, whatever its length.
  info_reply(out, option, kInfoExport, info, negotiated);
  bool name_sent = false;
  bool block_size_sent = false;
  for (uint16_t i = 0; i < requests; ++i) {
    const uint16_t item = load_be16(data, count_at + 2 + size_t{i} * 2);
    // For an item that is neither of the two, this refers to the block size flag, but the next
    // line skips the item before the flag is changed.
    bool &sent = item == kInfoName ? name_sent : block_size_sent;
    if ((item != kInfoName && item != kInfoBlockSize) || sent) continue;
    sent = true;
    info_reply(out, option, item, info, negotiated);
  }
  reply(out, option, kRepAck);
  // Only GO leaves the handshake. INFO gives the same answers and lets the client go on with
  // further options.
  if (option == kOptGo) return {OptionOutcome::transmission, {}};
  return {};
}

OptionResult structured_reply(uint32_t option, std::span<const uint8_t> data,
                              Negotiated &negotiated, WireBytes &out) {
  if (!data.empty()) {
    reply_error(out, option, kRepErrInvalid, "STRUCTURED_REPLY takes no data");
    return {};
  }
  negotiated.structured = true;
  reply(out, option, kRepAck);
  return {};
}

// Whether a context query names base:allocation; LIST also takes the bare
// namespace "base:" as asking for every context in it.
bool selects_allocation(std::span<const uint8_t> query, bool listing) {
  const std::string_view text(reinterpret_cast<const char *>(query.data()), query.size());
  return text == kAllocationContext || (listing && text == "base:");
}

// LIST_META_CONTEXT and SET_META_CONTEXT: export name length, name, query
// count, then each query as length and string.  Every length is checked
// against what the option holds before it is used.
OptionResult meta_context(uint32_t option, std::span<const uint8_t> data, const ExportInfo &info,
                          Negotiated &negotiated, WireBytes &out) {
  const bool listing = option == kOptListMetaContext;
  if (!listing) negotiated.allocation_context = false;  // replaced, even on failure
  if (!negotiated.structured) {
    reply_error(out, option, kRepErrInvalid, "negotiate structured replies first");
    return {};
  }
  // Eight bytes hold the two length fields of an option with an empty name and no queries; the
  // subtraction below relies on it.
  if (data.size() < 8) {
    reply_error(out, option, kRepErrInvalid, "option data too short");
    return {};
  }
  const uint32_t name_length = load_be32(data, 0);
  if (name_length > data.size() - 8 || name_length > kMaxString) {
    reply_error(out, option, kRepErrInvalid, "export name longer than the option");
    return {};
  }
  size_t at = 4 + size_t{name_length};
  const uint32_t queries = load_be32(data, at);
  at += 4;
  // Each query takes at least the 4 bytes of its length, so a count that cannot fit is refused
  // before the loop starts. Dividing the room, rather than multiplying the count, cannot overflow.
  if (queries > (data.size() - at) / 4) {
    reply_error(out, option, kRepErrInvalid, "more queries than the option holds");
    return {};
  }
  // LIST without queries asks for everything there is, while SET without queries selects nothing.
  bool selected = listing && queries == 0;
  for (uint32_t i = 0; i < queries; ++i) {
    // The offset never passes the end of the data, so this difference cannot wrap. An empty name
    // and the single query "base:allocation" make 4 + 4 + 4 + 15 = 27 bytes, and the loop ends
    // exactly there.
    if (data.size() - at < 4) {
      reply_error(out, option, kRepErrInvalid, "a query runs past the option");
      return {};
    }
    const uint32_t length = load_be32(data, at);
    at += 4;
    if (length > data.size() - at || length > kMaxString) {
      reply_error(out, option, kRepErrInvalid, "a query runs past the option");
      return {};
    }
    if (selects_allocation(data.subspan(at, length), listing)) selected = true;
    at += length;
  }
  if (at != data.size()) {
    reply_error(out, option, kRepErrInvalid, "the queries do not fill the option");
    return {};
  }
  // The name is judged after the layout, so a malformed option is reported as invalid even when it
  // also names an unknown export.
  if (!names_export(data.subspan(4, name_length), info)) {
    reply_error(out, option, kRepErrUnknown, "no such export");
    return {};
  }
  if (selected) {
    WireBytes entry;
    // The id is what later block status replies refer to, so it means something only once the
    // context is set; a listing sends 0.
    append_be32(entry, listing ? 0 : kAllocationContextId);
    append_bytes(entry, kAllocationContext);
    reply(out, option, kRepMetaContext, entry);
  }
  // Stored only after all checks have passed. An option that fails leaves the context off, as
  // cleared at the top.
  if (!listing) negotiated.allocation_context = selected;
  reply(out, option, kRepAck);
  return {};
}

}  // namespace

// Worked out anew for each reply, since the "don't fragment" flag is offered only if structured
// replies were agreed before the client asked.
uint16_t transmission_flags(const ExportInfo &info, const Negotiated &negotiated) {
  uint16_t flags = info.flags;
  if (negotiated.structured) flags |= kTransSendDf;
  return flags;
}

void append_greeting(WireBytes &out) {
  append_be64(out, kInitMagic);
  append_be64(out, kOptionMagic);
  append_be16(out, kFlagFixedNewstyle | kFlagNoZeroes);
}

ClientFlags parse_client_flags(std::span<const uint8_t> bytes) {
  const uint32_t flags = load_be32(bytes, 0);
  ClientFlags result;
  // An unknown flag is an error rather than ignored, since the client would expect a behaviour the
  // server does not have.
  if ((flags & ~(kClientFixedNewstyle | kClientNoZeroes)) != 0) {
    result.error = "the client sent unknown handshake flags";
    return result;
  }
  result.ok = true;
  result.no_zeroes = (flags & kClientNoZeroes) != 0;
  return result;
}

// Expects the 16 bytes of a header: magic at 0, option at 8, data length at 12.
OptionHeader parse_option_header(std::span<const uint8_t> bytes) {
  OptionHeader header;
  if (load_be64(bytes, 0) != kOptionMagic) {
    header.error = "an option does not start with the option magic";
    return header;
  }
  header.option = load_be32(bytes, 8);
  header.length = load_be32(bytes, 12);
  // Checked before the data is read, so the length a client announces cannot make the server
  // collect more than this limit.
  if (header.length > kMaxOptionData) {
    header.error = "an option carries more data than the server accepts";
    return header;
  }
  header.ok = true;
  return header;
}

OptionResult handle_option(uint32_t option, std::span<const uint8_t> data,
                           const ExportInfo &info, Negotiated &negotiated, WireBytes &out) {
  switch (option) {
    case kOptExportName:
      return export_name(data, info, negotiated, out);
    case kOptAbort:
      reply(out, option, kRepAck);
      return {OptionOutcome::abort, {}};
    case kOptList:
      return list(option, data, info, out);
    case kOptInfo:
    case kOptGo:
      return info_or_go(option, data, info, negotiated, out);
    case kOptStructuredReply:
      return structured_reply(option, data, negotiated, out);
    case kOptListMetaContext:
    case kOptSetMetaContext:
      return meta_context(option, data, info, negotiated, out);
    // An unknown option still gets an answer, so a client can try a newer option and fall back to
    // another one.
    default:
      reply_error(out, option, kRepErrUnsup, "option not supported");
      return {};
  }
}

}  // namespace dsktool::serve
