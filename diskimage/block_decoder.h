// Inflating a stored block: libdeflate where its verdict is zlib's (see
// stream_screen.h), zlib for every other stream.  Each thread has its own
// decoders, made on first use and kept for the thread's life, so any number
// of threads decode at once without sharing state.
#ifndef DISKIMAGE_BLOCK_DECODER_H
#define DISKIMAGE_BLOCK_DECODER_H

#include <cstdint>
#include <span>

#include "diskimage/diskimage.h"

namespace diskimage {

// Inflates the raw deflate stream `stored` into `block`.  Lenient (sector
// reads): NONE when the stream yields at least block.size() bytes, whatever
// follows them.  Strict (diskimage_decode_block): the stream must also end
// there and use every stored byte.  Otherwise INFLATE_FAILED; NO_MEMORY or
// CODEC_SETUP when this thread's decoders cannot be made.  On failure the
// contents of `block` are unspecified.
diskimage_error inflate_block(std::span<const uint8_t> stored, std::span<uint8_t> block,
                              bool strict);

// Makes this thread's decoders now, so that an open can report a failure to
// set them up: NONE, NO_MEMORY or CODEC_SETUP.
diskimage_error prepare_decoders();

// zlib alone, for comparing the two decoders.
diskimage_error inflate_block_zlib(std::span<const uint8_t> stored, std::span<uint8_t> block,
                                   bool strict);

}  // namespace diskimage

#endif
