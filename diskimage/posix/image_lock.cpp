/*
 * Asks for the whole-file lock through fcntl() first, and through flock() where the headers or the
 * running kernel lack the first kind, and sorts each failure into a conflict or a missing lock
 * facility without waiting.
 */
#include "diskimage/posix/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace diskimage_posix {

namespace {

bool conflict(int error) { return error == EAGAIN || error == EACCES || error == EWOULDBLOCK; }

}  // namespace

lock_result lock_whole(int fd, bool exclusive) {
  int rc;
#ifdef F_OFD_SETLK
  struct flock range {};
  range.l_type = exclusive ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however long
  do rc = ::fcntl(fd, F_OFD_SETLK, &range); while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock_result::locked;
  if (conflict(errno)) return lock_result::in_use;
  // EINVAL is what a kernel that does not know the command returns, so this failure alone goes on
  // to flock().
  if (errno != EINVAL) return lock_result::unsupported;
#endif
  do rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB); while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock_result::locked;
  return conflict(errno) ? lock_result::in_use : lock_result::unsupported;
}

}  // namespace diskimage_posix
