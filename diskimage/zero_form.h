// The all-zero block's stored form.  Disk images are full of zero blocks,
// and in a zlib image their stored form is always the same bytes: made once,
// it is written for every zero block and recognised on load without
// inflating.
#ifndef DISKIMAGE_ZERO_FORM_H
#define DISKIMAGE_ZERO_FORM_H

#include <cstdint>
#include <vector>

#include "diskimage/diskimage.h"

namespace diskimage {

// Sets `form` to the stored form of an all-zero block of `bytes` bytes
// compressed by `codec` (anything with the compressors' encode()): its
// deflate stream when shorter than the block, otherwise the raw zeros.
// DEFLATE_FAILED (form left empty) or NONE.
template <typename Compressor>
diskimage_error make_zero_form(Compressor &codec, uint32_t bytes, std::vector<uint8_t> &form) {
  form.clear();
  const std::vector<uint8_t> zeros(bytes, 0);
  std::vector<uint8_t> out(bytes);
  uint32_t length = 0;
  if (diskimage_error rc = codec.encode(zeros, out, length); rc) return rc;
  if (length == 0) {
    form = zeros;
  } else {
    out.resize(length);
    form = std::move(out);
  }
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage

#endif
