// Encoding and decoding of anchor slots and journal records.
#include "diskimage/journal_format.h"

#include <algorithm>
#include <cstring>

#include <libdeflate.h>

#include "diskimage/big_endian.h"

namespace diskimage {
namespace {

constexpr char kAnchorMagic[8] = {'D', 's', 'k', 'A', 'n', 'c', 'h', 'r'};
constexpr char kRecordMagic[8] = {'D', 's', 'k', 'J', 'r', 'n', 'l', '1'};
// Right behind the last field, and also the length of what the checksum covers: 8 magic bytes and
// three 64-bit fields make 32.
constexpr size_t kAnchorCrcAt = 32;
// The record's fields end at byte 40, so the checksum also covers the four zero bytes 40 to 43;
// its own four bytes then end at 48, the record's size.
constexpr size_t kRecordCrcAt = 44;

}  // namespace

// Starts from 0, so no bytes at all give 0, which is also the form checksum of a link record.
uint32_t journal_crc(std::span<const uint8_t> bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

void encode_anchor(const anchor_slot &slot, std::span<uint8_t, kAnchorSlotBytes> bytes) {
  std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  std::memcpy(bytes.data(), kAnchorMagic, sizeof kAnchorMagic);
  store_be64(bytes.data() + 8, slot.sequence);
  store_be64(bytes.data() + 16, slot.generation);
  store_be64(bytes.data() + 24, slot.start);
  // Has to come last: it sums the bytes that the lines above have just written.
  store_be32(bytes.data() + kAnchorCrcAt, journal_crc(bytes.first(kAnchorCrcAt)));
}

bool decode_anchor(std::span<const uint8_t, kAnchorSlotBytes> bytes, anchor_slot &slot) {
  if (std::memcmp(bytes.data(), kAnchorMagic, sizeof kAnchorMagic) != 0) return false;
  if (load_be32(bytes.data() + kAnchorCrcAt) != journal_crc(bytes.first(kAnchorCrcAt)))
    return false;
  // Reached only once magic and checksum both match, so a failed decode leaves the caller's slot
  // as it was.
  slot.sequence = load_be64(bytes.data() + 8);
  slot.generation = load_be64(bytes.data() + 16);
  slot.start = load_be64(bytes.data() + 24);
  return true;
}

void encode_record(const journal_record &record, std::span<uint8_t, kRecordBytes> bytes) {
  std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  std::memcpy(bytes.data(), kRecordMagic, sizeof kRecordMagic);
  store_be64(bytes.data() + 8, record.generation);
  store_be32(bytes.data() + 16, record.number);
  store_be32(bytes.data() + 20, record.block);
  store_entry(bytes.data() + 24, record.entry);
  store_be32(bytes.data() + 32, record.form_crc);
  store_be32(bytes.data() + 36, record.inline_length);
  store_be32(bytes.data() + kRecordCrcAt, journal_crc(bytes.first(kRecordCrcAt)));
}

bool decode_record(std::span<const uint8_t, kRecordBytes> bytes, journal_record &record) {
  if (std::memcmp(bytes.data(), kRecordMagic, sizeof kRecordMagic) != 0) return false;
  if (load_be32(bytes.data() + kRecordCrcAt) != journal_crc(bytes.first(kRecordCrcAt)))
    return false;
  // A match shows that the bytes are whole, not that they belong to the live journal: a record
  // left from an earlier one decodes as well, so the caller still has to compare generation and
  // number.
  record.generation = load_be64(bytes.data() + 8);
  record.number = load_be32(bytes.data() + 16);
  record.block = load_be32(bytes.data() + 20);
  record.entry = load_entry(bytes.data() + 24);
  record.form_crc = load_be32(bytes.data() + 32);
  record.inline_length = load_be32(bytes.data() + 36);
  return true;
}

}  // namespace diskimage
