// Moving one block between a handle's file, its block cache and a caller's
// buffer.
#ifndef DISKIMAGE_BLOCK_STORE_H
#define DISKIMAGE_BLOCK_STORE_H

#include <cstdint>
#include <span>
#include <vector>

#include "diskimage/block_cache.h"
#include "diskimage/handle.h"

namespace diskimage {

// Stored data may not reach this offset: map entries hold 44-bit offsets.
inline constexpr uint64_t kOffsetLimit = uint64_t{1} << 44;

// The stored form of an all-zero block in this zlib image (empty when it
// would be the raw block), made on first use; any thread may ask.
const std::vector<uint8_t> &zero_form(diskimage_handle &h);

// Reads block `index` (below total blocks, present in this file) from the
// file into `block` (block bytes), inflating it when it is stored
// compressed.  Safe for any number of threads at once on one handle.
// READ_FAILED, INFLATE_FAILED, BAD_ARGUMENT (index out of range or block
// absent), NO_FILE_INTERFACE.
diskimage_error load_block(diskimage_handle &h, uint32_t index, std::span<uint8_t> block);

// Loads blocks first, first + 1, ... of this zlib image (at most `max`)
// into `blocks` (block bytes each) as load_block() does, the stored forms
// of those that lie one after another in the file read in one transfer:
// the run ends at the first block that is absent, raw, cached, or not
// stored right after the one before.  `loaded` says how many (at least
// one on success; the first must be present): a block of the run that
// fails to decode ends it, unless it is the first, whose failure is the
// result; a failed transfer fails the whole run.  The errors of
// load_block().
diskimage_error load_block_run(diskimage_handle &h, uint32_t first, uint32_t max,
                               std::span<uint8_t> blocks, uint32_t &loaded);

// Block `index` (present in this file) decoded, from the block cache or
// loaded and then cached.  Only a successful load reaches the cache.
diskimage_error cached_block(diskimage_handle &h, uint32_t index, block_buffer &out);

// Sets the flag bits `flags` in the file's header, by writing the 4-byte
// flags field alone (nothing when they are all set already): before the
// first data this handle writes, DISKIMAGE_FLAG_MODIFIED.  The caller holds
// store_mutex and none of h's lock (handle.h, publish()).  WRITE_FAILED, NO_FILE_INTERFACE.
diskimage_error mark_flags(diskimage_handle &h, uint32_t flags);

// For packing into a fresh image (no modified mark, no free space): places
// the stored form of block `index` at the end of the data, or over its old
// bytes when it fits them; data first, then the map entry.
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
