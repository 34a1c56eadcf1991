/*
 * Converts protocol fields between integers and big-endian bytes, independent of the host's byte
 * order. Two byte loops do the work for all integers, and the fixed-width functions only choose 2,
 * 4 or 8 bytes. The message builders append to the end of the caller's buffer, so the order of
 * their calls is the wire layout.
 */
#include "nbd_protocol.h"

namespace dsktool::serve {

namespace {

uint64_t load_be(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint64_t value = 0;
  // Bytes 12 34 (hex) give 0x12, then 0x1200 | 0x34 = 0x1234.
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

void store_be(std::span<uint8_t> bytes, size_t at, uint64_t value, size_t width) {
  // Runs from the last byte to the first, since the low byte goes last; testing before the
  // decrement ends the unsigned count at 0.
  for (size_t i = width; i-- > 0;) {
    bytes[at + i] = static_cast<uint8_t>(value & 0xffu);
    value >>= 8;
  }
}

void append_be(WireBytes &out, uint64_t value, size_t width) {
  // Taken before the resize, this is where the new field starts.
  const size_t at = out.size();
  out.resize(at + width);
  store_be(out, at, value, width);
}

}  // namespace

uint16_t load_be16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(load_be(bytes, at, 2));
}
uint32_t load_be32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(load_be(bytes, at, 4));
}
uint64_t load_be64(std::span<const uint8_t> bytes, size_t at) { return load_be(bytes, at, 8); }

void store_be32(std::span<uint8_t> bytes, size_t at, uint32_t value) {
  store_be(bytes, at, value, 4);
}
void store_be64(std::span<uint8_t> bytes, size_t at, uint64_t value) {
  store_be(bytes, at, value, 8);
}

void append_be16(WireBytes &out, uint16_t value) { append_be(out, value, 2); }
void append_be32(WireBytes &out, uint32_t value) { append_be(out, value, 4); }
void append_be64(WireBytes &out, uint64_t value) { append_be(out, value, 8); }

void append_bytes(WireBytes &out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// The header must hold kRequestSize bytes: the last field ends at 24 + 4 = 28. The magic is
// returned unchecked for the caller to compare.
Request decode_request(std::span<const uint8_t> header) {
  Request r;
  r.magic = load_be32(header, 0);
  r.flags = load_be16(header, 4);
  r.type = load_be16(header, 6);
  r.handle = load_be64(header, 8);
  r.offset = load_be64(header, 16);
  r.length = load_be32(header, 24);
  return r;
}

void append_simple_reply(WireBytes &out, uint32_t error, uint64_t handle) {
  append_be32(out, kSimpleReplyMagic);
  append_be32(out, error);
  // Re-encoding the decoded handle restores the client's own eight bytes.
  append_be64(out, handle);
}

void append_chunk_header(WireBytes &out, uint16_t flags, uint16_t type, uint64_t handle,
                         uint32_t length) {
  append_be32(out, kStructuredReplyMagic);
  append_be16(out, flags);
  append_be16(out, type);
  append_be64(out, handle);
  append_be32(out, length);
}

void append_option_reply(WireBytes &out, uint32_t option, uint32_t type,
                         std::span<const uint8_t> data) {
  append_be64(out, kOptionReplyMagic);
  append_be32(out, option);
  append_be32(out, type);
  // Empty data gives length 0 and a reply of 20 bytes.
  append_be32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace dsktool::serve
