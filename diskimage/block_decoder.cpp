// Per-thread libdeflate and zlib decoders behind one inflate call.
#include "diskimage/block_decoder.h"

#include <libdeflate.h>

#include <memory>

#include "diskimage/codec.h"
#include "diskimage/stream_screen.h"

namespace diskimage {
namespace {

struct libdeflate_freer {
  void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// One thread's decoders; the zlib stream is set up only when first needed.
struct thread_decoders {
  std::unique_ptr<libdeflate_decompressor, libdeflate_freer> fast;
  inflater zlib;
  bool zlib_ready = false;

  diskimage_error need_fast() {
    if (fast) return DISKIMAGE_ERR_NONE;
    fast.reset(libdeflate_alloc_decompressor());
    return fast ? DISKIMAGE_ERR_NONE : DISKIMAGE_ERR_NO_MEMORY;
  }
  diskimage_error need_zlib() {
    if (zlib_ready) return DISKIMAGE_ERR_NONE;
    const diskimage_error rc = zlib.init();
    zlib_ready = rc == DISKIMAGE_ERR_NONE;
    return rc;
  }
};

thread_decoders &decoders() {
  thread_local thread_decoders d;
  return d;
}

}  // namespace

diskimage_error prepare_decoders() {
  thread_decoders &d = decoders();
  if (diskimage_error rc = d.need_fast(); rc) return rc;
  return d.need_zlib();
}

diskimage_error inflate_block_zlib(std::span<const uint8_t> stored, std::span<uint8_t> block,
                                   bool strict) {
  thread_decoders &d = decoders();
  if (diskimage_error rc = d.need_zlib(); rc) return rc;
  return d.zlib.decode(stored, block, strict);
}

diskimage_error inflate_block(std::span<const uint8_t> stored, std::span<uint8_t> block,
                              bool strict) {
  thread_decoders &d = decoders();
  if (libdeflate_decides(stored)) {
    if (diskimage_error rc = d.need_fast(); rc) return rc;
    size_t in = 0, out = 0;
    const libdeflate_result r = libdeflate_deflate_decompress_ex(
        d.fast.get(), stored.data(), stored.size(), block.data(), block.size(), &in, &out);
    // A stream that ended is decided; one that wanted more room, or that
    // libdeflate refused, may still yield a full block to zlib's reading.
    if (r == LIBDEFLATE_SUCCESS) {
      const bool whole = out == block.size() && (!strict || in == stored.size());
      return whole ? DISKIMAGE_ERR_NONE : DISKIMAGE_ERR_INFLATE_FAILED;
    }
  }
  return inflate_block_zlib(stored, block, strict);
}

}  // namespace diskimage
