// Block load and store: raw blocks by length alone, zlib blocks through the
// handle's raw-deflate streams, reset for every block.
#include "diskimage/block_store.h"

#include <algorithm>
#include <array>

#include "diskimage/big_endian.h"

namespace diskimage {

namespace {

// True when `stored` is the stored form of an all-zero block.  Disk images
// are full of zero blocks, and their stored form is always the same bytes.
bool is_zero_form(diskimage_handle &h, std::span<const uint8_t> stored) {
  if (h.zero_form.empty()) {
    std::vector<uint8_t> zeros(h.block_bytes(), 0);
    std::vector<uint8_t> out(h.block_bytes());
    uint32_t length = 0;
    if (h.codec->compressor.encode(zeros, out, length) != DISKIMAGE_ERR_NONE || length == 0)
      return false;
    h.zero_form.assign(out.begin(), out.begin() + length);
  }
  return stored.size() == h.zero_form.size() &&
         std::equal(stored.begin(), stored.end(), h.zero_form.begin());
}

}  // namespace

diskimage_error load_block(diskimage_handle &h, uint32_t index) {
  if (index >= h.map.size() || h.map[index].offset == 0) return DISKIMAGE_ERR_BAD_ARGUMENT;
  const block_map_entry e = h.map[index];
  const uint32_t bytes = h.block_bytes();
  if (e.length == bytes) {
    h.cached_block = -1;
    if (diskimage_error rc = read_exact(h.file.get(), e.offset, e.length, h.block_cache.data());
        rc)
      return rc;
    h.cached_block = static_cast<int32_t>(index);
    return DISKIMAGE_ERR_NONE;
  }
  if (e.length > h.staging.size()) return DISKIMAGE_ERR_INFLATE_FAILED;
  if (diskimage_error rc = read_exact(h.file.get(), e.offset, e.length, h.staging.data()); rc)
    return rc;
  // A stored form shorter than a block can only be decoded in a zlib image.
  h.cached_block = -1;
  if (!h.codec) return DISKIMAGE_ERR_INFLATE_FAILED;
  const std::span<const uint8_t> stored(h.staging.data(), e.length);
  if (is_zero_form(h, stored)) {
    std::fill(h.block_cache.begin(), h.block_cache.end(), uint8_t{0});
  } else if (diskimage_error rc = h.codec->decompressor.decode(stored, h.block_cache); rc) {
    return rc;
  }
  h.cached_block = static_cast<int32_t>(index);
  return DISKIMAGE_ERR_NONE;
}

diskimage_error place_data(diskimage_handle &h, uint32_t index, std::span<const uint8_t> stored) {
  const block_map_entry old = h.map[index];
  const uint32_t length = static_cast<uint32_t>(stored.size());
  uint64_t offset = old.offset;
  if (old.offset == 0 || old.length < length) {
    offset = h.end_of_data;
    h.end_of_data += length;
  }
  if (diskimage_error rc = write_exact(h.file.get(), offset, length, stored.data()); rc)
    return rc;
  h.map[index] = block_map_entry{offset, length};
  return DISKIMAGE_ERR_NONE;
}

diskimage_error write_map_entries(diskimage_handle &h, uint32_t first, uint32_t count) {
  constexpr uint32_t kChunk = 1024;
  std::array<uint8_t, kChunk * kEntrySize> bytes;
  while (count > 0) {
    const uint32_t n = std::min(count, kChunk);
    for (uint32_t k = 0; k < n; ++k) store_entry(bytes.data() + size_t{k} * kEntrySize, h.map[first + k]);
    const uint64_t at = entry_offset(h.header, first);
    if (diskimage_error rc = write_exact(h.file.get(), at, n * kEntrySize, bytes.data()); rc)
      return rc;
    first += n;
    count -= n;
  }
  return DISKIMAGE_ERR_NONE;
}

diskimage_error place_block(diskimage_handle &h, uint32_t index,
                            std::span<const uint8_t> stored) {
  const block_map_entry old = h.map[index];
  if (diskimage_error rc = place_data(h, index, stored); rc) return rc;
  if (diskimage_error rc = write_map_entries(h, index, 1); rc) {
    h.map[index] = old;  // the file still holds the old entry
    return rc;
  }
  return DISKIMAGE_ERR_NONE;
}

diskimage_error store_block(diskimage_handle &h, uint32_t index) {
  std::span<const uint8_t> stored(h.block_cache);
  if (h.codec) {
    uint32_t length = 0;
    if (diskimage_error rc = h.codec->compressor.encode(h.block_cache, h.staging, length); rc)
      return rc;
    if (length != 0) stored = std::span<const uint8_t>(h.staging.data(), length);
  }
  return place_block(h, index, stored);
}

}  // namespace diskimage
