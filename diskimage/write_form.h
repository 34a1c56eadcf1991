// The form a write stores its blocks in: deflated at the handle's level,
// or fast (raw, recompressed later: recompress.h), as the handle's write
// form (diskimage_set_write_form()) and its pace (write_pace.h) choose.
#ifndef DISKIMAGE_WRITE_FORM_H
#define DISKIMAGE_WRITE_FORM_H

#include <cstdint>

#include "diskimage/handle.h"

namespace diskimage {

// Blocks stored fast a handle keeps at most (bytes of raw blocks); past
// that its writes store at the level until recompression catches up.
inline constexpr uint64_t kFastBacklogBytes = uint64_t{1} << 30;

// True when a write of sectors [first, first + count) into zlib image h,
// about to be stored, is to store its blocks fast; notes the write in h's
// pace.  Past the backlog's bound only a write whose blocks are all fast
// already stays fast.  The caller holds h's lock, shared at least.
bool write_goes_fast(diskimage_handle &h, uint64_t first, uint64_t count);

}  // namespace diskimage

#endif
