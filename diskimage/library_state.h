// The library-wide values: the host's file operations (the library's own
// copy), the last error, and the thread count for whole-image compression.
// The open-image list lives with the handles (handle.h).  None is locked:
// the library is used from one thread at a time.
#ifndef DISKIMAGE_LIBRARY_STATE_H
#define DISKIMAGE_LIBRARY_STATE_H

#include "diskimage/diskimage.h"

namespace diskimage {

// The installed operations; each pointer may be null (not installed).
const diskimage_file_interface &file_ops();

// Records `code` as the last error and returns it, so that public
// operations can end with `return fail(code)`.
diskimage_error set_last_error(diskimage_error code);

// Threads for diskimage_compress(): 0 means one per core.
unsigned compress_threads();

}  // namespace diskimage

#endif
