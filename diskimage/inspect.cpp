// Inspection operations for tools: map entries, the live journal's records,
// end of data, the parent link, and the format's layout, rules and codecs
// for reading damaged files.  The rules themselves are format.cpp's; these only pass them on.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "diskimage/block_decoder.h"
#include "diskimage/format.h"
#include "diskimage/handle.h"

using namespace diskimage;

// Returns its error directly and leaves the last-error value alone. The result is a snapshot: once
// the locks drop, a store may publish another entry for the block.
extern "C" diskimage_error diskimage_get_block_entry(diskimage_handle *handle, uint32_t block,
                                                     uint64_t *offset, uint32_t *length) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle) || offset == nullptr || length == nullptr ||
      block >= handle->map.size())
    return DISKIMAGE_ERR_BAD_ARGUMENT;
  // Both fields are read under one shared hold, so a store's publish() cannot swap the entry
  // between them and pair an old offset with a new length.
  std::shared_lock reader(handle->lock);
  *offset = handle->map[block].offset;
  *length = handle->map[block].length;
  return DISKIMAGE_ERR_NONE;
}

// Returns the number of records in the journal, not the number copied: with 5 records and a max of
// 2, two offsets are written and 5 comes back. A null `offsets` therefore just asks for the count.
// Link records are included.
extern "C" uint64_t diskimage_get_journal_records(diskimage_handle *handle, uint64_t *offsets,
                                                  uint64_t max) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) return 0;
  // record_at belongs to the store side: append_run() extends it after publish() has let the
  // handle's lock go, so only store_mutex keeps it still during the copy.
  std::lock_guard<std::mutex> store(handle->store_mutex);
  const std::vector<uint64_t> &at = handle->journal.record_at;
  if (offsets != nullptr) std::copy_n(at.begin(), std::min<uint64_t>(max, at.size()), offsets);
  return at.size();
}

extern "C" uint64_t diskimage_get_end_of_data(diskimage_handle *handle) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) return 0;
  std::shared_lock reader(handle->lock);
  return handle->end_of_data;
}

// The list's lock is enough here, because close_handle() clears a child's parent link under its
// exclusive hold. The returned handle is not kept open for the caller.
extern "C" diskimage_handle *diskimage_get_parent(diskimage_handle *handle) {
  std::shared_lock list(open_list_lock());
  return is_live(handle) ? handle->parent : nullptr;
}

extern "C" diskimage_error diskimage_decode_header(const uint8_t bytes[76],
                                                   diskimage_header *header) {
  if (bytes == nullptr || header == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  return decode_header(bytes, *header);
}

// Null `bytes` give an empty entry, and either output may be null. Nothing is judged here;
// diskimage_check_map_entry() applies the rules.
extern "C" void diskimage_decode_map_entry(const uint8_t bytes[8], uint64_t *offset,
                                           uint32_t *length) {
  const block_map_entry e = bytes != nullptr ? load_entry(bytes) : block_map_entry{};
  if (offset != nullptr) *offset = e.offset;
  if (length != nullptr) *length = e.length;
}

// `block` must have room for a whole block, however short the stored form is.
extern "C" diskimage_error diskimage_decode_block(uint32_t compression, uint32_t block_size,
                                                  const void *stored, uint32_t stored_length,
                                                  void *block) {
  if (stored == nullptr || block == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (block_size == 0 || block_size > DISKIMAGE_MAX_BLOCK_SECTORS)
    return DISKIMAGE_ERR_BAD_ARGUMENT;
  const uint32_t bytes = block_bytes(block_size);
  if (stored_length == 0 || stored_length > bytes) return DISKIMAGE_ERR_BAD_ARGUMENT;
  // This comes before the codec check, so a raw form is copied whatever `compression` says.
  if (stored_raw(block_size, stored_length)) {
    std::memcpy(block, stored, bytes);
    return DISKIMAGE_ERR_NONE;
  }
  if (compression != DISKIMAGE_COMPRESSION_ZLIB) return DISKIMAGE_ERR_INFLATE_FAILED;
  return inflate_block(
      std::span<const uint8_t>(static_cast<const uint8_t *>(stored), stored_length),
      std::span<uint8_t>(static_cast<uint8_t *>(block), bytes), true);
}

extern "C" diskimage_error diskimage_get_layout(const diskimage_header *header,
                                                diskimage_layout *layout) {
  if (header == nullptr || layout == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  layout->map_offset = map_offset(*header);
  layout->cookie_offset = cookie_offset(*header);
  layout->map_bytes = layout->cookie_offset - layout->map_offset;
  layout->data_start = data_start(*header);
  // Widened before multiplying because block_size is unchecked here: in 32 bits, 2^31 sectors
  // times any even sector size would wrap to 0.
  layout->block_bytes = uint64_t{header->block_size} * DISKIMAGE_SECTOR_SIZE;
  return DISKIMAGE_ERR_NONE;
}

extern "C" uint32_t diskimage_check_header(const diskimage_header *header,
                                           diskimage_finding *findings, uint32_t max) {
  if (header == nullptr) return 0;
  return header_findings(*header, findings, max);
}

extern "C" diskimage_error diskimage_check_map_entry(const diskimage_header *header,
                                                     uint64_t offset, uint32_t length,
                                                     diskimage_finding *finding) {
  if (header == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  // Cleared so that no stale finding survives a passing check; a null header returns earlier and
  // leaves it untouched.
  if (finding != nullptr) *finding = diskimage_finding{};
  return check_entry(*header, block_map_entry{offset, length}, finding);
}

extern "C" diskimage_error diskimage_check_template(const diskimage_header *templ,
                                                    diskimage_finding *finding) {
  if (finding != nullptr) *finding = diskimage_finding{};
  if (templ == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  return check_template(*templ, finding);
}

// The same test by which diskimage_decode_block() chooses copying over inflating.
extern "C" int diskimage_stored_is_raw(uint32_t block_size, uint32_t stored_length) {
  return stored_raw(block_size, stored_length) ? 1 : 0;
}
