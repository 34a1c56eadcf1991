// Building the all-zero block's stored form.
#include "diskimage/zero_form.h"

namespace diskimage {

// Encodes a zero-filled buffer, taking a reported length of 0 to mean the raw zeros; form, cleared
// first, stays empty if encoding fails.
diskimage_error make_zero_form(deflater &codec, uint32_t bytes, std::vector<uint8_t> &form) {
  form.clear();
  const std::vector<uint8_t> zeros(bytes, 0);
  std::vector<uint8_t> out(bytes);
  uint32_t length = 0;
  if (diskimage_error rc = codec.encode(zeros, out, length); rc) return rc;
  if (length == 0) {
    form = zeros;
  } else {
    // Until this trim, out still spans a whole block, not just the encoded bytes.
    out.resize(length);
    form = std::move(out);
  }
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage
