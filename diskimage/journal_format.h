// The write-ahead journal's two on-disk records: the anchor slot, which says
// where the live journal starts, and the journal record, one per stored
// block.  The layout is described in diskimage.h ("Durability"); this file
// is the only code that knows it.
#ifndef DISKIMAGE_JOURNAL_FORMAT_H
#define DISKIMAGE_JOURNAL_FORMAT_H

#include <cstdint>
#include <span>

#include "diskimage/format.h"

namespace diskimage {

inline constexpr uint32_t kAnchorSlotBytes = 512;
inline constexpr uint32_t kAnchorSlots = 2;
// The anchor's place: the first bytes after the cookie.
inline constexpr uint32_t kAnchorBytes = kAnchorSlots * kAnchorSlotBytes;
inline constexpr uint32_t kRecordBytes = DISKIMAGE_JOURNAL_RECORD_SIZE;

// Where the anchor's slots lie in an image with this header.
inline uint64_t anchor_offset(const diskimage_header &header) { return data_start(header); }

struct anchor_slot {
  uint64_t sequence = 0;    // the higher of two valid slots counts
  uint64_t generation = 0;  // of the journal it names
  uint64_t start = 0;       // where that journal's first record lies
};

// Encodes a slot into kAnchorSlotBytes bytes (the unused tail zero).
void encode_anchor(const anchor_slot &slot, std::span<uint8_t, kAnchorSlotBytes> bytes);
// False when the bytes are not a slot: wrong magic or checksum.
bool decode_anchor(std::span<const uint8_t, kAnchorSlotBytes> bytes, anchor_slot &slot);

// The block number of a link record: the journal goes on at its entry's
// offset (its length and form checksum are 0).
inline constexpr uint32_t kLinkBlock = UINT32_MAX;

struct journal_record {
  uint64_t generation = 0;
  uint32_t number = 0;         // 0, 1, 2, ... from the journal's start
  uint32_t block = 0;
  block_map_entry entry{};     // the block's new map entry
  uint32_t form_crc = 0;       // CRC-32 of the stored form the entry names
  uint32_t inline_length = 0;  // the form follows the record (0: elsewhere)
};

void encode_record(const journal_record &record, std::span<uint8_t, kRecordBytes> bytes);
// False when the bytes are not a record: wrong magic or checksum.
bool decode_record(std::span<const uint8_t, kRecordBytes> bytes, journal_record &record);

// The checksum of stored forms and records: CRC-32 (the zlib polynomial).
uint32_t journal_crc(std::span<const uint8_t> bytes);

}  // namespace diskimage

#endif
