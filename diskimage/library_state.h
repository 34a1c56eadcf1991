// The library-wide values: the host's file operations (the library's own
// copy), the last error, and the thread count for whole-image compression.
// The open-image list lives with the handles (handle.h).
//
// The file operations and the thread count may be changed from any thread
// at any time: each is held in atomics, and a reader takes a snapshot of the
// operations at once.  The last error is per thread.
#ifndef DISKIMAGE_LIBRARY_STATE_H
#define DISKIMAGE_LIBRARY_STATE_H

#include "diskimage/diskimage.h"

namespace diskimage {

// A snapshot of the installed operations; each pointer may be null (not
// installed).
diskimage_file_interface file_ops();
// The installed truncate operation, or null.
diskimage_truncate_fn file_truncate_op();

// Records `code` as the calling thread's last error and returns it, so
// that public operations can end with `return set_last_error(code)`.
diskimage_error set_last_error(diskimage_error code);

// Threads for diskimage_compress(): 0 means one per core.
unsigned compress_threads();

}  // namespace diskimage

#endif
