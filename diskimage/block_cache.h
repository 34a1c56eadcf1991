// A handle's cache of decoded blocks, shared by every thread that reads the
// handle (and by the readers of its children, which read their parent's
// blocks through it).
//
// Blocks are held as shared, immutable buffers: a reader copies its sectors
// out of a buffer it holds a reference to, so eviction or replacement never
// pulls data from under it.  The cache is split into shards by block index,
// each with its own lock and least-recently-used order, so that parallel
// readers rarely meet on one lock; a lock is held only to look up, insert or
// drop an entry, never while a block is read or decoded.
#ifndef DISKIMAGE_BLOCK_CACHE_H
#define DISKIMAGE_BLOCK_CACHE_H

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace diskimage {

// One decoded block (the handle's block bytes long), shared and immutable.
using block_buffer = std::shared_ptr<const uint8_t[]>;

class block_cache {
 public:
  // Room for blocks of `block_bytes` bytes within `capacity_bytes`; see
  // set_capacity().
  block_cache(uint32_t block_bytes, uint64_t capacity_bytes);
  block_cache(const block_cache &) = delete;
  block_cache &operator=(const block_cache &) = delete;

  // The cached block `index`, or null.  Marks it most recently used.
  block_buffer find(uint32_t index);
  // Caches `data` as block `index`, replacing any earlier entry, and drops
  // the least recently used blocks beyond the capacity.
  void insert(uint32_t index, block_buffer data);
  // Drops block `index` if cached.
  void erase(uint32_t index);
  // Empties the cache and sets its capacity: 0 caches nothing; any other
  // value keeps at least one block.  Not safe against concurrent use (the
  // handle's store_mutex and its lock exclusively are held).
  void set_capacity(uint64_t capacity_bytes);
  uint64_t capacity() const { return capacity_bytes_; }

 private:
  struct shard {
    std::mutex mutex;
    size_t capacity = 0;  // in blocks
    std::list<std::pair<uint32_t, block_buffer>> order;  // most recent first
    std::unordered_map<uint32_t, std::list<std::pair<uint32_t, block_buffer>>::iterator> where;
  };
  shard *shard_for(uint32_t index);

  uint32_t block_bytes_;
  uint64_t capacity_bytes_ = 0;
  std::vector<std::unique_ptr<shard>> shards_;
};

}  // namespace diskimage

#endif
