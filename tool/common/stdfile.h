// The file operations the command-line tools install in the library: the
// standard library's streams, unbuffered, with every transfer a positioned
// read or write at a 64-bit offset on the stream's descriptor.  A read-only
// file that cannot seek (a pipe, standard input) is read in order instead;
// see stdfile.cpp.
#ifndef TOOL_COMMON_STDFILE_H
#define TOOL_COMMON_STDFILE_H

#include <cstdint>

#include "diskimage/diskimage.h"

// The four operations, in the interface's order.  The opaque file handle is
// a record holding the stream; transfers are positioned reads and writes at
// 64-bit offsets on its descriptor, and sequential reads of a read-only
// file are read ahead.  On a stream, reads at increasing offsets are served
// in order, and the first 64 KiB stay readable again.
diskimage_file *stdfile_open(const char *name, const char *mode);
void stdfile_close(diskimage_file *file);
uint32_t stdfile_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer);
uint32_t stdfile_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer);
// Waits until the file's writes are on stable storage (fdatasync): 0, or
// -1 when that failed.  A read-only file has nothing to sync.
int stdfile_sync(diskimage_file *file);
// Sets the length of a writable file (ftruncate), for
// diskimage_set_file_truncate(): 0, or -1 when that failed or the file was
// opened read-only.
int stdfile_truncate(diskimage_file *file, uint64_t length);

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

// The errno of the first read on `file` that failed with a real error (not
// an end of file), or 0.  A short read alone says only that the data ended.
int stdfile_read_errno(diskimage_file *file);

// For a stream: true, with the bytes read from it so far in *taken.  False
// for a file that can seek.
bool stdfile_stream_taken(diskimage_file *file, uint64_t *taken);

#endif
