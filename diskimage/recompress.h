// Recompression of the blocks a handle stored fast (write_form.h) at its
// level, off the writes' path.
//
// A slice takes up to kSliceBytes of the handle's fast blocks, from where
// the last slice stopped: it reads them and notes their map entries holding
// the handle's store_mutex, deflates them with the handle's compressor
// on the library's workers holding no lock, and stores them through the
// journal under store_mutex again, each only when it is what was read: its
// entry is the one read, and either no write stored a block since or the
// stored bytes are still those deflated.  So a write that came meanwhile
// always wins, and a kill at any moment leaves every block exact (raw or
// recompressed: both stores go through the journal).  A block that does
// not shrink stays raw, as the level would store it.
#ifndef DISKIMAGE_RECOMPRESS_H
#define DISKIMAGE_RECOMPRESS_H

#include <chrono>
#include <cstdint>

#include "diskimage/handle.h"

namespace diskimage {

// Raw block bytes one slice recompresses, at most.
inline constexpr uint64_t kSliceBytes = uint64_t{1} << 20;
// A handle is quiet once no write came for this long.
inline constexpr std::chrono::milliseconds kQuietTime{100};

enum class recompress_scope {
  slice,  // one slice, when the handle is quiet or its fast backlog full
  all,    // every fast block, slice after slice (at close)
};

// Recompresses h's fast blocks as `scope` says; `more` tells whether a
// slice is due again at once (fast blocks remain and the handle is still
// quiet or full).  The caller holds the open list shared and none of h's
// locks.  NONE, READ_FAILED, WRITE_FAILED, NO_MEMORY, DEFLATE_FAILED: the
// block that failed, and those after it, stay raw.
diskimage_error recompress_fast_blocks(diskimage_handle &h, recompress_scope scope, bool &more);

}  // namespace diskimage

#endif
