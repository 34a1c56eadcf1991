// Header codec and block map entry encoding.
#include "diskimage/format.h"

#include <cstring>

#include "diskimage/big_endian.h"
#include "diskimage/file_io.h"

namespace diskimage {

uint64_t encode_entry(uint64_t offset, uint32_t length) {
  return (offset & kOffsetMask) + (static_cast<uint64_t>(length) << 44);
}

block_map_entry decode_entry(uint64_t value) {
  return block_map_entry{value & kOffsetMask, static_cast<uint32_t>(value >> 44)};
}

void store_entry(uint8_t bytes[8], block_map_entry entry) {
  store_be64(bytes, encode_entry(entry.offset, entry.length));
}

block_map_entry load_entry(const uint8_t bytes[8]) { return decode_entry(load_be64(bytes)); }

diskimage_error decode_header(const uint8_t bytes[DISKIMAGE_HEADER_SIZE],
                              diskimage_header &header) {
  if (std::memcmp(bytes, kSignature, sizeof kSignature) != 0) return DISKIMAGE_ERR_NOT_AN_IMAGE;
  header = diskimage_header{};
  uint32_t *fields[] = {&header.length,       &header.version,   &header.flags,
                        &header.compression,  &header.block_size, &header.total_blocks,
                        &header.cylinders,    &header.heads,     &header.sectors};
  const uint8_t *p = bytes + 8;
  for (uint32_t *field : fields) {
    *field = load_be32(p);
    p += 4;
  }
  std::memcpy(header.md5, bytes + 44, 16);
  std::memcpy(header.parent_md5, bytes + 60, 16);
  return DISKIMAGE_ERR_NONE;
}

void encode_header(const diskimage_header &header, uint8_t bytes[DISKIMAGE_HEADER_SIZE]) {
  std::memset(bytes, 0, DISKIMAGE_HEADER_SIZE);
  std::memcpy(bytes, kSignature, sizeof kSignature);
  const uint32_t fields[] = {DISKIMAGE_HEADER_SIZE, header.version,      header.flags,
                             header.compression,    header.block_size,   header.total_blocks,
                             header.cylinders,      header.heads,        header.sectors};
  uint8_t *p = bytes + 8;
  for (uint32_t field : fields) {
    store_be32(p, field);
    p += 4;
  }
  std::memcpy(bytes + 44, header.md5, 16);
  std::memcpy(bytes + 60, header.parent_md5, 16);
}

diskimage_error read_header(diskimage_file *file, diskimage_header *header) {
  if (header == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (file == nullptr) return DISKIMAGE_ERR_BAD_FILE;
  if (file_ops().read == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  uint8_t bytes[DISKIMAGE_HEADER_SIZE];
  if (diskimage_error rc = read_exact(file, 0, sizeof bytes, bytes); rc != DISKIMAGE_ERR_NONE)
    return rc;
  return decode_header(bytes, *header);
}

diskimage_error write_header(diskimage_file *file, const diskimage_header *header) {
  if (header == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (file == nullptr) return DISKIMAGE_ERR_BAD_FILE;
  if (file_ops().write == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  uint8_t bytes[DISKIMAGE_HEADER_SIZE];
  encode_header(*header, bytes);
  return write_exact(file, 0, sizeof bytes, bytes);
}

bool total_blocks_for(const diskimage_header &header, uint32_t &total_blocks) {
  if (header.block_size == 0) return false;
  // cylinders x heads is below 2^64; once it is known to fit in 32 bits the
  // product with sectors cannot wrap 64 bits either.
  const uint64_t cylinders_heads = uint64_t{header.cylinders} * header.heads;
  if (cylinders_heads > UINT32_MAX) return false;
  const uint64_t sectors = cylinders_heads * header.sectors;
  if (sectors + header.block_size - 1 > UINT32_MAX) return false;
  total_blocks = static_cast<uint32_t>((sectors + header.block_size - 1) / header.block_size);
  return true;
}

}  // namespace diskimage
