// libdeflate's whole-buffer compressor for blocks.  It writes plain raw
// deflate, which every reader of the format decodes, and is much faster
// than zlib at the format's small blocks.
#ifndef DISKIMAGE_LIBDEFLATE_COMPRESSOR_H
#define DISKIMAGE_LIBDEFLATE_COMPRESSOR_H

#include <cstdint>
#include <memory>

#include "diskimage/block_compressor.h"

namespace diskimage {

// The level used when a run asks for level 0 (the codec's default).
inline constexpr int32_t kLibdeflateDefaultLevel = 7;

// Makes a compressor of level 1..12, or 0 for the default: NONE, or
// NO_MEMORY when libdeflate cannot allocate it.
diskimage_error make_libdeflate_compressor(int32_t level, std::unique_ptr<block_compressor> &out);

}  // namespace diskimage

#endif
