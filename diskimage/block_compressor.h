// The compressor of one compression run: whole blocks in, raw deflate
// streams out, from the codec and level the run was asked for.  Every
// compressing thread owns one; they share nothing.
#ifndef DISKIMAGE_BLOCK_COMPRESSOR_H
#define DISKIMAGE_BLOCK_COMPRESSOR_H

#include <cstdint>
#include <memory>
#include <span>

#include "diskimage/diskimage.h"

namespace diskimage {

class block_compressor {
 public:
  virtual ~block_compressor() = default;
  // Compresses `block` into `out` (out.size() == block.size()).  On success
  // `length` is the stream's length when it is shorter than the block, or 0
  // when the block is to be stored raw.  DEFLATE_FAILED when the codec
  // cannot be reset.
  virtual diskimage_error encode(std::span<const uint8_t> block, std::span<uint8_t> out,
                                 uint32_t &length) = 0;
};

// Which compressor a run uses; level 0 is the codec's default.
struct compressor_choice {
  uint32_t codec = DISKIMAGE_DEFLATE_ZLIB;
  int32_t level = 0;
};

// True when the codec is known and the level in its range (0 or 1..9 for
// zlib, 0 or 1..12 for libdeflate).
bool choice_valid(const compressor_choice &choice);

// Makes a compressor for a valid choice: NONE, NO_MEMORY or CODEC_SETUP.
diskimage_error make_block_compressor(const compressor_choice &choice,
                                      std::unique_ptr<block_compressor> &out);

}  // namespace diskimage

#endif
