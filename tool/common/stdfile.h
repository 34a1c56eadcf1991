// The file operations the command-line tools install in the library: the
// standard library's buffered streams, positioned with 64-bit offsets.
#ifndef TOOL_COMMON_STDFILE_H
#define TOOL_COMMON_STDFILE_H

#include "diskimage/diskimage.h"

// The four operations, in the interface's order.  The opaque file handle is
// a record holding the stream; transfers are positioned reads and writes at
// 64-bit offsets on its descriptor, and sequential reads of a read-only
// file are read ahead.
diskimage_file *stdfile_open(const char *name, const char *mode);
void stdfile_close(diskimage_file *file);
uint32_t stdfile_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer);
uint32_t stdfile_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer);

// Mode "wb" on a file that is not writable fails at open, "rb" streams
// refuse writes (short count 0).  Every open holds the image lock of
// file_lock.h: an open refused because the file is in use returns null,
// and last_open_in_use() names the file.

// The table to pass to diskimage_set_file_interface().
extern const diskimage_file_interface stdfile_interface;

// Flushes every stream opened through stdfile_open() that is still open and
// asks the system to commit it to storage.  Returns true when every flush
// and sync succeeded.  Not part of the library's table: servers call it for
// a client's flush request.
bool stdfile_flush_all();

#endif
