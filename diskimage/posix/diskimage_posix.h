/*
 * diskimage_posix.h -- ready POSIX file operations for libdiskimage.
 *
 * The library does no file I/O of its own (diskimage.h); a host that wants
 * plain files installs this table and is done:
 *
 *   diskimage_posix_install();
 *
 * Files are descriptors; every transfer is a positioned pread/pwrite at a
 * 64-bit offset, repeated over interruptions and partial transfers, so any
 * number of threads may use one file at once.  sync is fdatasync, and the
 * truncate operation (diskimage_set_file_truncate()) is ftruncate.
 *
 * Image locks.  An open holds a lock on the whole file, advisory, released
 * when the file is closed or the process dies: exclusive for the modes that
 * write ("rb+", "wb"), shared for "rb".  They are open-file-description
 * locks (flock() where those are missing), so two opens of one file
 * conflict even inside one process.  An open that finds a conflicting lock
 * fails at once, leaving the file untouched ("wb" truncates only once the
 * lock is held); diskimage_posix_open_in_use() then says so.  A file system
 * without locks opens without one.
 *
 * Plain C; link libdiskimage_posix beside libdiskimage.
 */
#ifndef DISKIMAGE_POSIX_DISKIMAGE_POSIX_H
#define DISKIMAGE_POSIX_DISKIMAGE_POSIX_H

#include "diskimage/diskimage.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The table, for diskimage_set_file_interface(); static, never NULL. */
const diskimage_file_interface *diskimage_posix_files(void);

/** The table's truncate operation, for diskimage_set_file_truncate():
 *  ftruncate of a file opened "rb+" or "wb"; -1 for one opened "rb". */
int diskimage_posix_truncate(diskimage_file *file, uint64_t length);

/** Installs the table and its truncate operation:
 *  diskimage_set_file_interface(diskimage_posix_files()), then
 *  diskimage_set_file_truncate(diskimage_posix_truncate). */
void diskimage_posix_install(void);

/** Non-zero when the last open on this thread failed because another open
 *  of the file holds a conflicting image lock; 0 after any other open. */
int diskimage_posix_open_in_use(void);

/** The errno of the last failed open on this thread (EAGAIN for a file in
 *  use), 0 after an open that succeeded. */
int diskimage_posix_open_errno(void);

#ifdef __cplusplus
}
#endif

#endif /* DISKIMAGE_POSIX_DISKIMAGE_POSIX_H */
