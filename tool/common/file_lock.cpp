#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_force_share{false};
thread_local std::string t_in_use;

bool conflict(int error) { return error == EAGAIN || error == EACCES || error == EWOULDBLOCK; }

FileLockResult lock_with_flock(int fd, FileLockKind kind) {
  const int operation = (kind == FileLockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileLockResult::locked;
  return conflict(errno) ? FileLockResult::in_use : FileLockResult::unsupported;
}

}  // namespace

FileLockResult lock_file(int fd, FileLockKind kind) {
#ifdef F_OFD_SETLK
  struct flock range {};
  range.l_type = kind == FileLockKind::exclusive ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // the whole file, however long it grows
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &range);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileLockResult::locked;
  if (conflict(errno)) return FileLockResult::in_use;
  if (errno != EINVAL) return FileLockResult::unsupported;
#endif
  return lock_with_flock(fd, kind);
}

void set_force_share(bool on) { g_force_share.store(on, std::memory_order_relaxed); }
bool force_share() { return g_force_share.load(std::memory_order_relaxed); }

const std::string &last_open_in_use() { return t_in_use; }

void note_open_in_use(const char *name) {
  if (name == nullptr)
    t_in_use.clear();
  else
    t_in_use = name;
}
