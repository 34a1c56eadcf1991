// The all-zero block's stored form.  Disk images are full of zero blocks,
// and in a zlib image their stored form is always the same bytes: made once,
// it is written for every zero block and recognised on load without
// inflating.
#ifndef DISKIMAGE_ZERO_FORM_H
#define DISKIMAGE_ZERO_FORM_H

#include <cstdint>
#include <vector>

#include "diskimage/codec.h"

namespace diskimage {

// Sets `form` to the stored form of an all-zero block of `bytes` bytes
// compressed by `codec`: its deflate stream when shorter than the block,
// otherwise the raw zeros.  DEFLATE_FAILED (form left empty) or NONE.
diskimage_error make_zero_form(deflater &codec, uint32_t bytes, std::vector<uint8_t> &form);

}  // namespace diskimage

#endif
