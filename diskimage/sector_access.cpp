// Sector reads through the parent chain, and sector writes to the child.
//
// A call works block by block: each run of sectors that lies in one block of
// every image the run passes through is read with one look-up of that block
// (from the block cache, or loaded once), or written with one store.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "diskimage/block_store.h"
#include "diskimage/handle.h"
#include "diskimage/library_state.h"

namespace diskimage {
namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;

bool holds(const diskimage_handle &h, uint32_t block) { return h.map[block].present(); }

// The chain below `h` locked for reading, parent first outward; the call
// holds the open list shared, so the links cannot change meanwhile.
class ancestors_shared {
 public:
  explicit ancestors_shared(const diskimage_handle *h) {
    for (diskimage_handle *p = h->parent; p != nullptr; p = p->parent) {
      p->lock.lock_shared();
      locked_.push_back(p);
    }
  }
  ~ancestors_shared() {
    for (diskimage_handle *p : locked_) p->lock.unlock_shared();
  }
  ancestors_shared(const ancestors_shared &) = delete;
  ancestors_shared &operator=(const ancestors_shared &) = delete;

 private:
  std::vector<diskimage_handle *> locked_;
};

// Copies sectors s, s + 1, ... (at most `max`) into `dest`, from the first
// image of the chain from `h` on that holds their block; `n` is how many
// were copied: up to the end of the block in every image passed through,
// and never past sector 2^32 - 1.  A block no image holds reads as zeros
// when the chain is complete (its last image declares no parent); when the
// last image declares one that is not there, the block cannot be read.
diskimage_error read_run(diskimage_handle *h, uint32_t s, uint32_t max, uint8_t *dest,
                         uint32_t &n) {
  uint64_t limit = std::min<uint64_t>(max, uint64_t{UINT32_MAX} - s + 1);
  for (;;) {
    const uint32_t per_block = h->header.block_size;
    const uint32_t b = s / per_block;
    if (b >= h->header.total_blocks) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
    limit = std::min<uint64_t>(limit, per_block - s % per_block);
    n = static_cast<uint32_t>(limit);
    if (holds(*h, b)) {
      block_buffer block;
      if (diskimage_error rc = cached_block(*h, b, block); rc) return rc;
      std::memcpy(dest, block->data() + size_t{s % per_block} * kSector, size_t{n} * kSector);
      return DISKIMAGE_ERR_NONE;
    }
    if (h->parent == nullptr) {
      if ((h->header.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0) return DISKIMAGE_ERR_BAD_ARGUMENT;
      std::memset(dest, 0, size_t{n} * kSector);
      return DISKIMAGE_ERR_NONE;
    }
    h = h->parent;
  }
}

// The current contents of block b of h, whole, into `block`: from h itself
// when it holds the block, otherwise from the chain behind it.
diskimage_error gather_block(diskimage_handle &h, uint32_t b, std::span<uint8_t> block) {
  if (holds(h, b)) {
    block_buffer cached;
    if (diskimage_error rc = cached_block(h, b, cached); rc) return rc;
    std::memcpy(block.data(), cached->data(), block.size());
    return DISKIMAGE_ERR_NONE;
  }
  if (h.parent == nullptr) {
    if ((h.header.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0) return DISKIMAGE_ERR_BAD_ARGUMENT;
    std::fill(block.begin(), block.end(), uint8_t{0});
    return DISKIMAGE_ERR_NONE;
  }
  const uint32_t per_block = h.header.block_size;
  for (uint32_t j = 0; j < per_block;) {
    uint32_t n = 0;
    if (diskimage_error rc = read_run(h.parent, b * per_block + j, per_block - j,
                                      block.data() + size_t{j} * kSector, n);
        rc)
      return rc;
    j += n;
  }
  return DISKIMAGE_ERR_NONE;
}

// Writes sectors s, s + 1, ... (at most `max`, and no further than the end
// of their block) from `src`; `n` is how many the run covers.
diskimage_error write_run(diskimage_handle &h, uint32_t s, uint32_t max, const uint8_t *src,
                          uint32_t &n) {
  const uint32_t per_block = h.header.block_size;
  const uint32_t b = s / per_block;
  if (b >= h.header.total_blocks) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  n = static_cast<uint32_t>(std::min<uint64_t>(
      {max, per_block - s % per_block, uint64_t{UINT32_MAX} - s + 1}));
  const size_t at = size_t{s % per_block} * kSector;
  const size_t bytes = size_t{n} * kSector;
  const block_map_entry e = h.map[b];

  // Uncompressed image holding the block: the sectors written in place.
  if (e.present() && h.header.compression == DISKIMAGE_COMPRESSION_NONE) {
    block_buffer cached = h.cache->find(b);
    h.cache->erase(b);
    if (diskimage_error rc =
            write_exact(h.file.get(), e.offset + at, static_cast<uint32_t>(bytes), src);
        rc)
      return rc;
    if (cached) {
      auto merged = std::make_shared<std::vector<uint8_t>>(*cached);
      std::memcpy(merged->data() + at, src, bytes);
      h.cache->insert(b, std::move(merged));
    }
    return DISKIMAGE_ERR_NONE;
  }

  // Otherwise the whole block is merged and stored here.  A block written
  // whole needs nothing gathered.
  std::vector<uint8_t> block(h.block_bytes());
  if (n != per_block && gather_block(h, b, block) != DISKIMAGE_ERR_NONE)
    return DISKIMAGE_ERR_READ_FAILED;
  std::memcpy(block.data() + at, src, bytes);
  return store_block(h, b, block);
}

// A transfer needs a buffer, and sector numbers do not wrap past 2^32 - 1.
diskimage_error check_transfer(const void *buffer, uint32_t first, uint32_t k) {
  if (buffer == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (first + k < first) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  return DISKIMAGE_ERR_NONE;
}

// Moves sectors first, first + 1, ... run by run, stopping at the first
// failure, which the last error then holds (it is reset for every sector
// moved).  Returns the number of sectors moved.
template <typename Buffer, typename Run>
uint32_t transfer_runs(uint32_t first, uint32_t count, Buffer *buffer, Run &&run) {
  for (uint32_t k = 0; k < count;) {
    set_last_error(DISKIMAGE_ERR_NONE);
    uint32_t n = 0;
    diskimage_error rc = check_transfer(buffer, first, k);
    if (rc == DISKIMAGE_ERR_NONE) {
      try {
        rc = run(first + k, count - k, buffer + size_t{k} * kSector, n);
      } catch (const std::bad_alloc &) {
        rc = DISKIMAGE_ERR_NO_MEMORY;
      }
    }
    if (rc != DISKIMAGE_ERR_NONE) {
      set_last_error(rc);
      return k;
    }
    k += n;
  }
  return count;
}

}  // namespace
}  // namespace diskimage

using namespace diskimage;

extern "C" uint32_t diskimage_read(diskimage_handle *handle, uint32_t first, uint32_t count,
                                   void *buffer) {
  if (count == 0) return 0;
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) {
    set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
    return 0;
  }
  std::shared_lock reader(handle->lock);
  ancestors_shared chain(handle);
  return transfer_runs(first, count, static_cast<uint8_t *>(buffer),
                       [&](uint32_t s, uint32_t max, uint8_t *dest, uint32_t &n) {
                         return read_run(handle, s, max, dest, n);
                       });
}

extern "C" uint32_t diskimage_write(diskimage_handle *handle, uint32_t first, uint32_t count,
                                    const void *buffer) {
  if (count == 0) return 0;
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) {
    set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
    return 0;
  }
  std::unique_lock writer(handle->lock);
  ancestors_shared chain(handle);
  return transfer_runs(first, count, static_cast<const uint8_t *>(buffer),
                       [&](uint32_t s, uint32_t max, const uint8_t *src, uint32_t &n) {
                         return write_run(*handle, s, max, src, n);
                       });
}
