// The image file format: header codec, block map entries, fixed strings.
//
//   offset 0                 76-byte header (signature "PkdDrive", nine
//                            big-endian 32-bit fields, md5, parent md5)
//   header length            block map: total blocks x 8-byte entries
//   ... + 8 x total blocks   cookie "EndOfLis"
//   after that               stored blocks
//
// A map entry is one big-endian 64-bit value: the low 44 bits are the file
// offset of the stored form, the high 20 bits its length.  All zero means
// the block is not in this file.
#ifndef DISKIMAGE_FORMAT_H
#define DISKIMAGE_FORMAT_H

#include <cstdint>

#include "diskimage/diskimage.h"

namespace diskimage {

inline constexpr char kSignature[8] = {'P', 'k', 'd', 'D', 'r', 'i', 'v', 'e'};
inline constexpr char kCookie[8] = {'E', 'n', 'd', 'O', 'f', 'L', 'i', 's'};
inline constexpr uint32_t kEntrySize = 8;
inline constexpr uint32_t kCookieSize = 8;
inline constexpr uint64_t kOffsetMask = (uint64_t{1} << 44) - 1;
inline constexpr uint32_t kMaxStoredLength = (uint32_t{1} << 20) - 1;

// One block's place in the file, packed like the entry on disk so that a
// map takes 8 bytes per block in memory.  All zero means not present.
struct block_map_entry {
  uint64_t offset : 44 = 0;
  uint64_t length : 20 = 0;

  bool present() const { return offset != 0 || length != 0; }
};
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

// First byte after the cookie: where stored block data may begin.
inline uint64_t data_start(const diskimage_header &header) {
  return uint64_t{header.length} + uint64_t{kEntrySize} * header.total_blocks + kCookieSize;
}

}  // namespace diskimage

#endif
