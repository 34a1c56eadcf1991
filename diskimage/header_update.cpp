// Rewriting a header's flags and digests in place, field by field, without
// opening the file as an image (see diskimage_update_header() in
// diskimage.h for the layout of the fields and the order of the writes).
#include <cstring>

#include "diskimage/big_endian.h"
#include "diskimage/file_io.h"
#include "diskimage/format.h"
#include "diskimage/library_state.h"

namespace diskimage {
namespace {

bool is_zero(const uint8_t *digest) {
  static constexpr uint8_t zero[kDigestSize] = {};
  return std::memcmp(digest, zero, kDigestSize) == 0;
}

// One field's new bytes and where they go; empty when the field keeps its
// stored value.
struct field_write {
  uint32_t offset = 0;
  uint8_t bytes[kDigestSize] = {};
  uint32_t size = 0;
};

field_write digest_write(const uint8_t *stored, const uint8_t *wanted, uint32_t offset) {
  field_write w;
  if (wanted == nullptr || std::memcmp(stored, wanted, kDigestSize) == 0) return w;
  w.offset = offset;
  w.size = kDigestSize;
  std::memcpy(w.bytes, wanted, kDigestSize);
  return w;
}

diskimage_error write_field(diskimage_file *file, const field_write &w) {
  if (w.size == 0) return DISKIMAGE_ERR_NONE;
  return write_exact(file, w.offset, w.size, w.bytes);
}

diskimage_error update_header(const char *name, const diskimage_header_update *update) {
  const diskimage_file_interface &ops = file_ops();
  if (ops.open == nullptr || ops.read == nullptr || ops.write == nullptr)
    return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  if (name == nullptr) return DISKIMAGE_ERR_CANNOT_OPEN;
  if (update == nullptr || (update->set_flags & update->clear_flags) != 0)
    return DISKIMAGE_ERR_BAD_ARGUMENT;

  file_owner file = open_file(name, "rb+");
  if (!file) return DISKIMAGE_ERR_CANNOT_OPEN;
  uint8_t bytes[DISKIMAGE_HEADER_SIZE];
  if (diskimage_error rc = read_exact(file.get(), 0, sizeof bytes, bytes); rc) return rc;
  diskimage_header stored;
  if (diskimage_error rc = decode_header(bytes, stored); rc) return rc;

  const uint32_t flags = (stored.flags | update->set_flags) & ~update->clear_flags;
  const uint8_t *parent_md5 = update->parent_md5 != nullptr ? update->parent_md5 : stored.parent_md5;
  if ((flags & DISKIMAGE_FLAG_HAS_PARENT) != 0 && is_zero(parent_md5))
    return DISKIMAGE_ERR_BAD_ARGUMENT;

  field_write flag_write;
  if (flags != stored.flags) {
    flag_write.offset = kFlagsAt;
    flag_write.size = 4;
    store_be32(flag_write.bytes, flags);
  }
  const field_write md5_write = digest_write(stored.md5, update->md5, kMd5At);
  const field_write parent_write = digest_write(stored.parent_md5, update->parent_md5, kParentMd5At);

  // Marking the image modified goes first, clearing the mark last: at no
  // point does the file claim that a digest not yet stored is current.
  const bool marks_modified = (flags & ~stored.flags & DISKIMAGE_FLAG_MODIFIED) != 0;
  const field_write *order[3];
  if (marks_modified) {
    order[0] = &flag_write;
    order[1] = &md5_write;
    order[2] = &parent_write;
  } else {
    order[0] = &md5_write;
    order[1] = &parent_write;
    order[2] = &flag_write;
  }
  for (const field_write *w : order)
    if (diskimage_error rc = write_field(file.get(), *w); rc) return rc;
  return DISKIMAGE_ERR_NONE;
}

}  // namespace
}  // namespace diskimage

extern "C" diskimage_error diskimage_update_header(const char *name,
                                                   const diskimage_header_update *update) {
  using namespace diskimage;
  set_last_error(DISKIMAGE_ERR_NONE);
  return set_last_error(update_header(name, update));
}
