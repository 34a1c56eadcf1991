// Image creation: header, all-zero block map, end-of-list cookie.
#include <array>
#include <cstring>

#include "diskimage/file_io.h"
#include "diskimage/format.h"
#include "diskimage/library_state.h"

namespace diskimage {
namespace {

// The map is written from one zero buffer of this many entries.
constexpr uint32_t kMapChunkEntries = 1024;

bool parent_md5_is_zero(const diskimage_header &h) {
  static constexpr uint8_t zero[16] = {};
  return std::memcmp(h.parent_md5, zero, sizeof zero) == 0;
}

// The refusals of a template, all BAD_ARGUMENT.  Also refuses geometries
// whose sector count (plus block size - 1) does not fit the format's 32-bit
// arithmetic: the total would wrap and the image be too small for its disk.
bool template_is_valid(const diskimage_header &h) {
  if ((h.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0 && parent_md5_is_zero(h)) return false;
  if (h.compression > DISKIMAGE_COMPRESSION_ZLIB) return false;
  if (h.block_size - 1 > DISKIMAGE_MAX_BLOCK_SECTORS - 1) return false;
  if (h.cylinders == 0 || h.sectors == 0 || h.heads == 0) return false;
  uint32_t total = 0;
  return total_blocks_for(h, total);
}

// Writes the zero map in chunks of 1024 entries plus one remainder write,
// then the cookie.
diskimage_error write_empty_map(diskimage_file *file, const diskimage_header &h) {
  static constexpr std::array<uint8_t, kMapChunkEntries * kEntrySize> zeros{};
  uint64_t offset = h.length;
  for (uint32_t chunk = 0; chunk < h.total_blocks / kMapChunkEntries; ++chunk) {
    if (diskimage_error rc = write_exact(file, offset, zeros.size(), zeros.data()); rc)
      return rc;
    offset += zeros.size();
  }
  const uint32_t rest = h.total_blocks % kMapChunkEntries;
  if (rest != 0) {
    if (diskimage_error rc = write_exact(file, offset, rest * kEntrySize, zeros.data()); rc)
      return rc;
    offset += rest * kEntrySize;
  }
  return write_exact(file, offset, kCookieSize, kCookie);
}

diskimage_error create_image(const char *name, const diskimage_header *templ) {
  if (file_ops().open == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  if (name == nullptr) return DISKIMAGE_ERR_CANNOT_OPEN;
  if (templ == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  diskimage_header h = *templ;
  h.length = DISKIMAGE_HEADER_SIZE;
  h.version = DISKIMAGE_VERSION;
  if (!template_is_valid(h)) return DISKIMAGE_ERR_BAD_ARGUMENT;
  total_blocks_for(h, h.total_blocks);

  file_owner file = open_file(name, "wb");
  if (!file) return DISKIMAGE_ERR_CANNOT_CREATE;
  if (diskimage_error rc = write_header(file.get(), &h); rc) return rc;
  return write_empty_map(file.get(), h);
}

}  // namespace
}  // namespace diskimage

extern "C" diskimage_error diskimage_create(const char *name, const diskimage_header *templ) {
  using namespace diskimage;
  set_last_error(DISKIMAGE_ERR_NONE);
  return set_last_error(create_image(name, templ));
}
