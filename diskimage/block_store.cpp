// Block load and placement: raw blocks by length alone, zlib blocks through
// the per-thread decoders; the modified mark.
#include "diskimage/block_store.h"

#include <algorithm>
#include <array>
#include <new>

#include "diskimage/big_endian.h"
#include "diskimage/block_decoder.h"
#include "diskimage/codec.h"
#include "diskimage/zero_form.h"

namespace diskimage {

namespace {

// The stored bytes of a compressed block, read before inflating: one
// buffer per thread, grown to the largest block it has met.
std::span<uint8_t> stored_buffer(uint32_t length) {
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < length) buffer.resize(length);
  return std::span<uint8_t>(buffer.data(), length);
}

bool is_zero_form(diskimage_handle &h, std::span<const uint8_t> stored) {
  const std::vector<uint8_t> &zero = zero_form(h);
  return !zero.empty() && stored.size() == zero.size() &&
         std::equal(stored.begin(), stored.end(), zero.begin());
}

}  // namespace

const std::vector<uint8_t> &zero_form(diskimage_handle &h) {
  std::call_once(h.zero_form_made, [&h] {
    deflater codec;
    // Without a zero form every block is simply inflated.
    if (codec.init() != DISKIMAGE_ERR_NONE ||
        make_zero_form(codec, h.block_bytes(), h.zero_form) != DISKIMAGE_ERR_NONE ||
        h.zero_form.size() == h.block_bytes())
      h.zero_form.clear();
  });
  return h.zero_form;
}

namespace {

// Stored bytes read at once by load_block_run(), at most.
constexpr uint64_t kRunStoredBytes = uint64_t{1} << 20;

// Decodes one compressed stored form into `block`.
diskimage_error decode_stored(diskimage_handle &h, std::span<const uint8_t> stored,
                              std::span<uint8_t> block) {
  if (is_zero_form(h, stored)) {
    std::fill(block.begin(), block.end(), uint8_t{0});
    return DISKIMAGE_ERR_NONE;
  }
  // As strict as the format's checks: a stream that does not end exactly
  // at the stored length is damaged, whatever it yields.
  return inflate_block(stored, block, true) == DISKIMAGE_ERR_NONE ? DISKIMAGE_ERR_NONE
                                                                  : DISKIMAGE_ERR_INFLATE_FAILED;
}

}  // namespace

diskimage_error load_block(diskimage_handle &h, uint32_t index, std::span<uint8_t> block) {
  if (index >= h.map.size() || !h.map[index].present()) return DISKIMAGE_ERR_BAD_ARGUMENT;
  const block_map_entry e = h.map[index];
  const uint32_t length = e.length;
  if (stored_raw(h.header.block_size, length)) return read_exact(h.file.get(), e.offset, length, block.data());
  // A stored form shorter than a block can only be decoded in a zlib image.
  if (h.header.compression != DISKIMAGE_COMPRESSION_ZLIB) return DISKIMAGE_ERR_INFLATE_FAILED;
  const std::span<uint8_t> stored = stored_buffer(length);
  if (diskimage_error rc = read_exact(h.file.get(), e.offset, length, stored.data()); rc) return rc;
  return decode_stored(h, stored, block);
}

diskimage_error load_block_run(diskimage_handle &h, uint32_t first, uint32_t max,
                               std::span<uint8_t> blocks, uint32_t &loaded) {
  loaded = 0;
  const uint32_t bytes = h.block_bytes();
  const auto compressed = [&](uint32_t b) {
    return b < h.map.size() && h.map[b].present() &&
           !stored_raw(h.header.block_size, h.map[b].length);
  };
  uint32_t count = 1;
  if (h.header.compression == DISKIMAGE_COMPRESSION_ZLIB && compressed(first)) {
    uint64_t end = uint64_t{h.map[first].offset} + h.map[first].length;
    while (count < max && compressed(first + count) && h.map[first + count].offset == end &&
           end - h.map[first].offset + h.map[first + count].length <= kRunStoredBytes &&
           !h.cache->find(first + count)) {
      end += h.map[first + count].length;
      ++count;
    }
  }
  const std::span<uint8_t> stored = stored_buffer(
      count == 1 ? 0
                 : static_cast<uint32_t>(h.map[first + count - 1].offset +
                                         h.map[first + count - 1].length - h.map[first].offset));
  if (count == 1) {
    if (diskimage_error rc = load_block(h, first, blocks.first(bytes)); rc) return rc;
    loaded = 1;
    return DISKIMAGE_ERR_NONE;
  }
  if (diskimage_error rc = read_exact(h.file.get(), h.map[first].offset,
                                      static_cast<uint32_t>(stored.size()), stored.data());
      rc)
    return rc;
  // A block that fails to decode ends the run: it is the next call's first,
  // so that the failure stops the caller exactly there.
  for (uint32_t k = 0; k < count; ++k) {
    const block_map_entry e = h.map[first + k];
    if (diskimage_error rc = decode_stored(h, stored.subspan(e.offset - h.map[first].offset, e.length),
                                           blocks.subspan(size_t{k} * bytes, bytes));
        rc)
      return k == 0 ? rc : DISKIMAGE_ERR_NONE;
    ++loaded;
  }
  return DISKIMAGE_ERR_NONE;
}

diskimage_error cached_block(diskimage_handle &h, uint32_t index, block_buffer &out) {
  out = h.cache->find(index);
  if (out) return DISKIMAGE_ERR_NONE;
  try {
    std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(h.block_bytes());
    if (diskimage_error rc = load_block(h, index, std::span<uint8_t>(block.get(), h.block_bytes()));
        rc)
      return rc;
    out = std::move(block);
    h.cache->insert(index, out);
  } catch (const std::bad_alloc &) {
    return DISKIMAGE_ERR_NO_MEMORY;
  }
  return DISKIMAGE_ERR_NONE;
}

diskimage_error place_data(diskimage_handle &h, uint32_t index, std::span<const uint8_t> stored) {
  const block_map_entry old = h.map[index];
  const uint32_t length = static_cast<uint32_t>(stored.size());
  uint64_t offset = old.offset;
  if (!old.present() || old.length < length) {
    offset = h.end_of_data;
    h.end_of_data += length;
  }
  h.sync.note_write();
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
    h.sync.note_write();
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

diskimage_error mark_flags(diskimage_handle &h, uint32_t bits) {
  if ((h.header.flags & bits) == bits) return DISKIMAGE_ERR_NONE;
  const uint32_t flags = h.header.flags | bits;
  uint8_t bytes[4];
  store_be32(bytes, flags);
  h.sync.note_write();
  if (diskimage_error rc = write_exact(h.file.get(), kFlagsAt, sizeof bytes, bytes); rc)
    return rc;
  publish(h, [&] { h.header.flags = flags; });
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage
