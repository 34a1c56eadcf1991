// The open-image record and the open-image list.
//
// A handle owns its file, block map, block cache, staging buffer and (for
// zlib images) codec state.  The members are declared in acquisition order,
// so destruction releases them in reverse: codec, staging buffer, block
// cache, map, file.
#ifndef DISKIMAGE_HANDLE_H
#define DISKIMAGE_HANDLE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "diskimage/codec.h"
#include "diskimage/diskimage.h"
#include "diskimage/file_io.h"
#include "diskimage/format.h"

namespace diskimage {

// The value in `marker` of every live handle.
inline constexpr uint32_t kHandleMarker = 0x44534B49;  // "DSKI"

}  // namespace diskimage

struct diskimage_handle {
  uint32_t marker = 0;
  diskimage_handle *next = nullptr;
  diskimage::file_owner file;
  diskimage_header header{};
  diskimage_handle *parent = nullptr;  // not owned
  std::vector<diskimage::block_map_entry> map;
  uint64_t end_of_data = 0;
  std::vector<uint8_t> block_cache;
  int32_t cached_block = -1;
  std::vector<uint8_t> staging;
  std::unique_ptr<diskimage::codec_state> codec;
  // The stored form of an all-zero block in this (zlib) image, made on
  // first use: a block stored as exactly these bytes needs no inflating.
  std::vector<uint8_t> zero_form;

  uint32_t block_bytes() const { return diskimage::block_bytes(header.block_size); }
};

namespace diskimage {

// True for a non-null handle on the open-image list whose marker is set.
bool is_live(const diskimage_handle *handle);

// Loads the block map and computes end of data: NO_MEMORY, READ_FAILED,
// BAD_FILE (cookie missing, or an entry the library cannot use safely).
diskimage_error read_block_map(diskimage_handle &h);

// Sets up the codec state of a zlib image (nothing for other images).
diskimage_error init_codec(diskimage_handle &h);
void free_codec(diskimage_handle &h);

}  // namespace diskimage

#endif
