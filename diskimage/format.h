// The image file format: header codec, block map entries, fixed strings,
// and the format's rule table.  The layout itself is described once, in
// diskimage.h; this file is the only code that knows it.
//
// The rules, each returning a code and (on request) a reason in words:
//   header_findings()   every header rule a file breaks; the BAD_FILE ones
//                       make it unusable (header_usable())
//   check_entry()       a map entry the block store can decode
//   check_template()    a creation template
//   map_offset(), entry_offset(), cookie_offset(), data_start()
//                       the map's position and extent
#ifndef DISKIMAGE_FORMAT_H
#define DISKIMAGE_FORMAT_H

#include <cstdint>

#include "diskimage/diskimage.h"

namespace diskimage {

inline constexpr char kSignature[DISKIMAGE_SIGNATURE_SIZE] = {'P', 'k', 'd', 'D', 'r', 'i', 'v', 'e'};
static_assert(sizeof DISKIMAGE_SIGNATURE - 1 == DISKIMAGE_SIGNATURE_SIZE);

// Where the header's fields lie within its 76 bytes: the signature at 0,
// then nine 32-bit fields (length first, so flags is the third), then the
// two digests.
inline constexpr uint32_t kFieldsAt = DISKIMAGE_SIGNATURE_SIZE;
inline constexpr uint32_t kFieldSize = 4;
inline constexpr uint32_t kFlagsAt = kFieldsAt + 2 * kFieldSize;
inline constexpr uint32_t kDigestSize = 16;
inline constexpr uint32_t kMd5At = kFieldsAt + 9 * kFieldSize;
inline constexpr uint32_t kParentMd5At = kMd5At + kDigestSize;
static_assert(kFlagsAt == 16 && kMd5At == 44 && kParentMd5At + kDigestSize == DISKIMAGE_HEADER_SIZE);
inline constexpr char kCookie[8] = {'E', 'n', 'd', 'O', 'f', 'L', 'i', 's'};
inline constexpr uint32_t kEntrySize = DISKIMAGE_MAP_ENTRY_SIZE;
inline constexpr uint32_t kCookieSize = DISKIMAGE_COOKIE_SIZE;
inline constexpr uint64_t kOffsetMask = (uint64_t{1} << 44) - 1;
inline constexpr uint32_t kMaxStoredLength = (uint32_t{1} << 20) - 1;

// One block's place in the file, packed like the entry on disk so that a
// map takes 8 bytes per block in memory.  All zero means not present.
struct block_map_entry {
  uint64_t offset : 44 = 0;
  uint64_t length : 20 = 0;

  bool present() const { return offset != 0 || length != 0; }
};

// A stored form as long as its block is the raw block; a shorter one is a
// deflate stream.
inline bool stored_raw(uint32_t block_size, uint32_t stored_length) {
  return stored_length == block_size * DISKIMAGE_SECTOR_SIZE;
}
static_assert(sizeof(block_map_entry) == 8);

// The 64-bit value of an entry: offset (44 bits) + length x 2^44.
uint64_t encode_entry(uint64_t offset, uint32_t length);
block_map_entry decode_entry(uint64_t value);
void store_entry(uint8_t bytes[8], block_map_entry entry);
block_map_entry load_entry(const uint8_t bytes[8]);

// Decodes 76 header bytes; NOT_AN_IMAGE when the signature differs.
diskimage_error decode_header(const uint8_t bytes[DISKIMAGE_HEADER_SIZE],
                              diskimage_header &header);
// Encodes a header; the length field is always written as 76.
void encode_header(const diskimage_header &header, uint8_t bytes[DISKIMAGE_HEADER_SIZE]);

// Reads and decodes the header of an open file: BAD_ARGUMENT (no record),
// BAD_FILE (null file), NO_FILE_INTERFACE (no read operation), READ_FAILED
// (fewer than 76 bytes), NOT_AN_IMAGE.
diskimage_error read_header(diskimage_file *file, diskimage_header *header);
// Encodes and writes the header over the first 76 bytes: BAD_ARGUMENT,
// BAD_FILE, NO_FILE_INTERFACE (no write operation), WRITE_FAILED.
diskimage_error write_header(diskimage_file *file, const diskimage_header *header);

// Total blocks for a geometry, computed in 32 bits as the format defines
// it.  False when cylinders x heads x sectors + block_size - 1 does not fit
// in 32 bits (such a geometry is outside the format).
bool total_blocks_for(const diskimage_header &header, uint32_t &total_blocks);

// Bytes of one block of an image with this block size.
inline uint32_t block_bytes(uint32_t block_size) { return block_size * DISKIMAGE_SECTOR_SIZE; }

// The block map starts at the stored header length (76 or more).
inline uint64_t map_offset(const diskimage_header &header) { return header.length; }
// Where the map entry of `block` lies.
inline uint64_t entry_offset(const diskimage_header &header, uint64_t block) {
  return map_offset(header) + uint64_t{kEntrySize} * block;
}
// Where the end-of-list cookie lies: right after the last entry.
inline uint64_t cookie_offset(const diskimage_header &header) {
  return entry_offset(header, header.total_blocks);
}
// First byte after the cookie: where stored block data may begin.
inline uint64_t data_start(const diskimage_header &header) {
  return cookie_offset(header) + kCookieSize;
}

// Every header rule `header` breaks, in a fixed order, each with its code:
// BAD_FILE for a value the library cannot use safely (the file is refused
// at open), NONE for one it accepts although creation never writes it.
// Stores up to `max` findings (`findings` may be null) and returns how many
// rules are broken.
uint32_t header_findings(const diskimage_header &header, diskimage_finding *findings,
                         uint32_t max);
// True when no BAD_FILE rule is broken.
bool header_usable(const diskimage_header &header);

// NONE for an entry the block store can use (all zero, or inside the data
// area with a length it can decode), else BAD_FILE with the reason in
// `finding` (may be null).
diskimage_error check_entry(const diskimage_header &header, block_map_entry entry,
                            diskimage_finding *finding);

// NONE for a template creation accepts, else BAD_ARGUMENT with the reason.
diskimage_error check_template(const diskimage_header &templ, diskimage_finding *finding);

}  // namespace diskimage

#endif
