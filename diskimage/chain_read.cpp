// Runs of sectors through the parent chain.
#include "diskimage/chain_read.h"

#include <algorithm>
#include <cstring>

#include "diskimage/block_store.h"

namespace diskimage {

ancestors_shared::ancestors_shared(const diskimage_handle *h) {
  for (diskimage_handle *p = h->parent; p != nullptr; p = p->parent) {
    p->lock.lock_shared();
    locked_.push_back(p);
  }
}

ancestors_shared::~ancestors_shared() {
  for (diskimage_handle *p : locked_) p->lock.unlock_shared();
}

namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;

bool holds(const diskimage_handle &h, uint32_t block) { return h.map[block].present(); }

// Copies sectors [first, first + n) of held block b of h into `dest`.  A
// whole block not in the cache is decoded straight into `dest` and not
// cached: a reader taking whole blocks seldom takes the same one again, and
// would only push out the blocks that partial readers share.
diskimage_error copy_held(diskimage_handle &h, uint32_t b, uint32_t first, uint32_t n,
                          uint8_t *dest) {
  block_buffer cached = h.cache->find(b);
  if (!cached && n == h.header.block_size)
    return load_block(h, b, std::span<uint8_t>(dest, size_t{n} * kSector));
  if (!cached)
    if (diskimage_error rc = cached_block(h, b, cached); rc) return rc;
  std::memcpy(dest, cached.get() + size_t{first} * kSector, size_t{n} * kSector);
  return DISKIMAGE_ERR_NONE;
}

// The walk behind read_run(): `h` may be any image of the chain.  A member
// whose blocks end before sector s holds nothing there and is passed
// through (diskimage.h, "The disk view").
diskimage_error read_from(diskimage_handle *h, uint32_t s, uint32_t max, uint8_t *dest,
                          uint32_t &n, run_source *source) {
  const uint64_t asked = std::min<uint64_t>(max, uint64_t{UINT32_MAX} - s + 1);
  uint64_t limit = asked;
  for (int32_t image = 0;; ++image) {
    const uint32_t per_block = h->header.block_size;
    const uint32_t b = s / per_block;
    const bool inside = b < h->header.total_blocks;
    if (inside) limit = std::min<uint64_t>(limit, per_block - s % per_block);
    n = static_cast<uint32_t>(limit);
    if (inside && holds(*h, b)) {
      if (source != nullptr)
        *source = {image, stored_raw(per_block, h->map[b].length) ? 0u : DISKIMAGE_EXTENT_DEFLATED};
      // Whole blocks of the first image from a block's start: a run of
      // them, stored one after another, is read in one transfer.
      const uint64_t whole = std::min<uint64_t>(asked / per_block, h->header.total_blocks - b);
      if (image == 0 && s % per_block == 0 && whole > 1 && !h->cache->find(b)) {
        uint32_t loaded = 0;
        const diskimage_error rc = load_block_run(
            *h, b, static_cast<uint32_t>(std::min<uint64_t>(whole, UINT32_MAX / per_block)),
            std::span<uint8_t>(dest, static_cast<size_t>(whole) * h->block_bytes()), loaded);
        n = loaded * per_block;
        return rc;
      }
      return copy_held(*h, b, s % per_block, n, dest);
    }
    if (h->parent == nullptr) {
      if ((h->header.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0) return DISKIMAGE_ERR_BAD_ARGUMENT;
      if (source != nullptr) *source = {-1, DISKIMAGE_EXTENT_HOLE | DISKIMAGE_EXTENT_ZERO};
      std::memset(dest, 0, size_t{n} * kSector);
      return DISKIMAGE_ERR_NONE;
    }
    h = h->parent;
  }
}

}  // namespace

diskimage_error read_run(diskimage_handle *h, uint32_t s, uint32_t max, uint8_t *dest,
                         uint32_t &n, run_source *source) {
  if (s / h->header.block_size >= h->header.total_blocks) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  return read_from(h, s, max, dest, n, source);
}

diskimage_error gather_block(diskimage_handle &h, uint32_t b, std::span<uint8_t> block) {
  if (holds(h, b)) return copy_held(h, b, 0, h.header.block_size, block.data());
  if (h.parent == nullptr) {
    if ((h.header.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0) return DISKIMAGE_ERR_BAD_ARGUMENT;
    std::fill(block.begin(), block.end(), uint8_t{0});
    return DISKIMAGE_ERR_NONE;
  }
  const uint32_t per_block = h.header.block_size;
  for (uint32_t j = 0; j < per_block;) {
    uint32_t n = 0;
    if (diskimage_error rc = read_from(h.parent, b * per_block + j, per_block - j,
                                      block.data() + size_t{j} * kSector, n, nullptr);
        rc)
      return rc;
    j += n;
  }
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage
