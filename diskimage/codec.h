// The raw-deflate codec of zlib images over zlib: the compressor of a
// handle (or of a compression worker), and the decompressor that decides
// the streams libdeflate does not (block_decoder.h), each set up once and
// reset for every block.
#ifndef DISKIMAGE_CODEC_H
#define DISKIMAGE_CODEC_H

#include <cstdint>
#include <memory>
#include <span>

#include <zlib.h>

#include "diskimage/diskimage.h"

namespace diskimage {

// Owns an initialised inflate stream (raw deflate, 32 KiB window).
class inflater {
 public:
  inflater() = default;
  inflater(const inflater &) = delete;
  inflater &operator=(const inflater &) = delete;
  ~inflater();
  // NONE, NO_MEMORY or CODEC_SETUP.
  diskimage_error init();
  // Inflates `stored` into `block`; INFLATE_FAILED unless the stream yields
  // exactly block.size() bytes (or the stream cannot be reset).  `strict`
  // also requires the stream to end there and use every stored byte.
  diskimage_error decode(std::span<const uint8_t> stored, std::span<uint8_t> block,
                         bool strict = false);

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Owns an initialised deflate stream: raw deflate, window bits 15, memory
// level 8, default strategy, at the level given (9 unless told).
class deflater {
 public:
  deflater() = default;
  deflater(const deflater &) = delete;
  deflater &operator=(const deflater &) = delete;
  ~deflater();
  // NONE, NO_MEMORY or CODEC_SETUP.
  diskimage_error init(int level = 9);
  // Compresses `block` into `out` (out.size() == block.size()).  On success
  // `length` is the compressed length when the stream ended and is shorter
  // than the block, or 0 when the block is to be stored raw.
  // DEFLATE_FAILED when the stream cannot be reset.
  diskimage_error encode(std::span<const uint8_t> block, std::span<uint8_t> out,
                         uint32_t &length);

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Maps a zlib set-up result to NONE, NO_MEMORY or CODEC_SETUP.
diskimage_error setup_result(int zlib_result);

}  // namespace diskimage

#endif
