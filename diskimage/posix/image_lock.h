// The image lock on an open descriptor (see diskimage_posix.h): an
// open-file-description lock on the whole file (flock() where those are
// missing), advisory, released when the descriptor's file is closed or the
// process dies, conflicting between two opens of one file even inside one
// process.  The POSIX file table takes it at every open; the tools' file
// operations (tool/common/file_lock.h) take the same lock.  Internal to the
// project.
#ifndef DISKIMAGE_POSIX_IMAGE_LOCK_H
#define DISKIMAGE_POSIX_IMAGE_LOCK_H

namespace diskimage_posix {

enum class lock_result {
  locked,       // the lock is held
  in_use,       // another open of the file holds a conflicting lock
  unsupported,  // the file system or file type has no locks: not held
};

// Takes the lock without waiting: exclusive (fd open for writing) or
// shared (fd open for reading).
lock_result lock_whole(int fd, bool exclusive);

}  // namespace diskimage_posix

#endif
