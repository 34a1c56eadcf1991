// Sector reads through the parent chain, and sector writes to the child.
#include <cstring>

#include "diskimage/block_store.h"
#include "diskimage/handle.h"
#include "diskimage/library_state.h"

namespace diskimage {
namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;

bool holds(const diskimage_handle &h, uint32_t block) {
  const block_map_entry e = h.map[block];
  return e.offset != 0 || e.length != 0;
}

// Copies sector s into `dest`, from the first image of the chain that holds
// its block.  Each image uses its own block size and total blocks.
diskimage_error read_sector(diskimage_handle *h, uint32_t s, uint8_t *dest) {
  for (;;) {
    if (!is_live(h)) return DISKIMAGE_ERR_BAD_ARGUMENT;
    const uint32_t b = s / h->header.block_size;
    if (b >= h->header.total_blocks) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
    if (!holds(*h, b)) {
      h = h->parent;
      continue;
    }
    if (h->cached_block != static_cast<int32_t>(b))
      if (diskimage_error rc = load_block(*h, b); rc) return rc;
    std::memmove(dest, h->block_cache.data() + size_t{s % h->header.block_size} * kSector,
                 kSector);
    return DISKIMAGE_ERR_NONE;
  }
}

// Brings the whole of block b into h's own block cache: from h itself when
// it holds the block, otherwise sector by sector from the parent chain.
diskimage_error gather_block(diskimage_handle &h, uint32_t b) {
  const uint32_t per_block = h.header.block_size;
  if (holds(h, b)) {
    if (h.cached_block == static_cast<int32_t>(b)) return DISKIMAGE_ERR_NONE;
    return load_block(h, b);
  }
  h.cached_block = -1;
  for (uint32_t j = 0; j < per_block; ++j) {
    const uint32_t s = b * per_block + j;
    if (diskimage_error rc = read_sector(h.parent, s, h.block_cache.data() + size_t{j} * kSector);
        rc)
      return rc;
  }
  return DISKIMAGE_ERR_NONE;
}

diskimage_error write_sector(diskimage_handle *h, uint32_t s, const uint8_t *src) {
  if (!is_live(h)) return DISKIMAGE_ERR_BAD_ARGUMENT;
  const uint32_t b = s / h->header.block_size;
  if (b >= h->header.total_blocks) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  const size_t at = size_t{s % h->header.block_size} * kSector;
  const block_map_entry e = h->map[b];

  // Uncompressed image holding the block: one sector written in place.
  if (e.offset != 0 && h->header.compression == DISKIMAGE_COMPRESSION_NONE) {
    if (diskimage_error rc = write_exact(h->file.get(), e.offset + at, kSector, src); rc)
      return rc;
    if (h->cached_block == static_cast<int32_t>(b))
      std::memcpy(h->block_cache.data() + at, src, kSector);
    return DISKIMAGE_ERR_NONE;
  }

  // Otherwise merge the sector into the whole block and store it here.
  if (gather_block(*h, b) != DISKIMAGE_ERR_NONE) {
    h->cached_block = -1;
    return DISKIMAGE_ERR_READ_FAILED;
  }
  h->cached_block = static_cast<int32_t>(b);
  std::memcpy(h->block_cache.data() + at, src, kSector);
  if (diskimage_error rc = store_block(*h, b); rc) {
    // The merged block did not reach the file: the cache must not pass it
    // off as the block's contents.
    h->cached_block = -1;
    return rc;
  }
  return DISKIMAGE_ERR_NONE;
}

// A transfer needs a buffer, and sector numbers do not wrap past 2^32 - 1.
diskimage_error check_transfer(const void *buffer, uint32_t first, uint32_t k) {
  if (buffer == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (first + k < first) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  return DISKIMAGE_ERR_NONE;
}

}  // namespace
}  // namespace diskimage

using namespace diskimage;

namespace {

// Moves sectors first, first + 1, ... one at a time, stopping at the first
// failure; the last error is reset for every sector and holds the failure's
// code.  Returns the number of sectors moved.
template <typename Buffer, typename Step>
uint32_t transfer_sectors(diskimage_handle *handle, uint32_t first, uint32_t count, Buffer *buffer,
                          Step &&step) {
  for (uint32_t k = 0; k < count; ++k) {
    set_last_error(DISKIMAGE_ERR_NONE);
    diskimage_error rc = check_transfer(buffer, first, k);
    if (rc == DISKIMAGE_ERR_NONE) rc = step(handle, first + k, buffer + size_t{k} * kSector);
    if (rc != DISKIMAGE_ERR_NONE) {
      set_last_error(rc);
      return k;
    }
  }
  return count;
}

}  // namespace

extern "C" uint32_t diskimage_read(diskimage_handle *handle, uint32_t first, uint32_t count,
                                   void *buffer) {
  return transfer_sectors(handle, first, count, static_cast<uint8_t *>(buffer), read_sector);
}

extern "C" uint32_t diskimage_write(diskimage_handle *handle, uint32_t first, uint32_t count,
                                    const void *buffer) {
  return transfer_sectors(handle, first, count, static_cast<const uint8_t *>(buffer),
                          write_sector);
}
