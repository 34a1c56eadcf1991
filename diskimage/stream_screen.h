// Decides whether libdeflate's verdict on a raw deflate stream can stand
// for zlib's.
//
// The two decoders agree on every well-formed stream, but libdeflate is more
// lenient with some malformed ones: it accepts literal/length and distance
// counts beyond 286 and 30, decodes distance codes 30 and 31 (as distances
// above 32768), and completes incomplete or empty Huffman codes with a real
// symbol where zlib reports an invalid code; in fixed-code blocks it
// decodes the undefined literal/length symbols 286 and 287 as lengths.  The
// screen passes a stream only when none of that can arise: its first block
// is the final one, and it is a stored block or a dynamic block whose
// header zlib accepts (so at most 286 literal/length and 30 distance codes)
// and whose three codes are all complete.  Every other stream goes to zlib.
#ifndef DISKIMAGE_STREAM_SCREEN_H
#define DISKIMAGE_STREAM_SCREEN_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace diskimage {

// True when libdeflate's result on `stored` is the result zlib would give.
bool libdeflate_decides(std::span<const uint8_t> stored);

}  // namespace diskimage

#endif
