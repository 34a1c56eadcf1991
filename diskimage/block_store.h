// Moving one block between a handle's file, its block cache and a caller's
// buffer.
#ifndef DISKIMAGE_BLOCK_STORE_H
#define DISKIMAGE_BLOCK_STORE_H

#include <cstdint>
#include <span>

#include "diskimage/block_cache.h"
#include "diskimage/handle.h"

namespace diskimage {

// Reads block `index` (below total blocks, present in this file) from the
// file into `block` (block bytes), inflating it when it is stored
// compressed.  Safe for any number of threads at once on one handle.
// READ_FAILED, INFLATE_FAILED, BAD_ARGUMENT (index out of range or block
// absent), NO_FILE_INTERFACE.
diskimage_error load_block(diskimage_handle &h, uint32_t index, std::span<uint8_t> block);

// Block `index` (present in this file) decoded, from the block cache or
// loaded and then cached.  Only a successful load reaches the cache.
diskimage_error cached_block(diskimage_handle &h, uint32_t index, block_buffer &out);

// Stores `block` as the new contents of block `index`: compresses it in a
// zlib image when that is shorter, places it and writes its map entry.  On
// success the cache holds the new contents; on failure the block is not
// cached.  The caller holds the handle's writer lock.  DEFLATE_FAILED,
// WRITE_FAILED, NO_FILE_INTERFACE, NO_MEMORY.
diskimage_error store_block(diskimage_handle &h, uint32_t index, std::span<const uint8_t> block);

// Places an already encoded stored form of block `index` (`stored` is the
// raw block when its size is block bytes): in place when it fits the old
// space, at end of data otherwise; data first, then the map entry.
diskimage_error place_block(diskimage_handle &h, uint32_t index,
                            std::span<const uint8_t> stored);

// The two halves of place_block(), for callers that write the map entries
// of a run of blocks at once (always after the blocks' data): place_data()
// writes the stored form and updates the entry in memory only;
// write_map_entries() writes the in-memory entries of blocks
// first .. first + count - 1 in one transfer.
diskimage_error place_data(diskimage_handle &h, uint32_t index, std::span<const uint8_t> stored);
diskimage_error write_map_entries(diskimage_handle &h, uint32_t first, uint32_t count);

}  // namespace diskimage

#endif
