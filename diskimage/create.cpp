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

// Writes the zero map in chunks of 1024 entries plus one remainder write,
// then the cookie.
diskimage_error write_empty_map(diskimage_file *file, const diskimage_header &h) {
  static constexpr std::array<uint8_t, kMapChunkEntries * kEntrySize> zeros{};
  uint64_t offset = map_offset(h);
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
  if (check_template(h, nullptr) != DISKIMAGE_ERR_NONE) return DISKIMAGE_ERR_BAD_ARGUMENT;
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
