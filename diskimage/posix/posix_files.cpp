// The POSIX file table: descriptors, positioned transfers, fdatasync, and
// the image locks (see diskimage_posix.h).
#include "diskimage/posix/diskimage_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace {

static_assert(sizeof(off_t) == 8, "positioned transfers need a 64-bit off_t");

thread_local int t_open_errno = 0;
thread_local bool t_in_use = false;

struct posix_file {
  int fd = -1;
  bool writes = false;
};

posix_file *record(diskimage_file *file) { return reinterpret_cast<posix_file *>(file); }

bool conflict(int error) { return error == EAGAIN || error == EACCES || error == EWOULDBLOCK; }

enum class lock_result { locked, in_use, unsupported };

lock_result lock_whole(int fd, bool exclusive) {
  int rc;
#ifdef F_OFD_SETLK
  struct flock range {};
  range.l_type = exclusive ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however long
  do rc = ::fcntl(fd, F_OFD_SETLK, &range); while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock_result::locked;
  if (conflict(errno)) return lock_result::in_use;
  if (errno != EINVAL) return lock_result::unsupported;
#endif
  do rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB); while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock_result::locked;
  return conflict(errno) ? lock_result::in_use : lock_result::unsupported;
}

bool addressable(uint64_t offset, uint32_t count) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= max && count <= max - offset;
}

template <typename Transfer>
uint32_t transfer_all(uint64_t offset, uint32_t count, Transfer &&transfer) {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = transfer(done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

diskimage_file *fail_open(int error, bool in_use) {
  t_open_errno = error;
  t_in_use = in_use;
  return nullptr;
}

diskimage_file *posix_open(const char *name, const char *mode) {
  if (name == nullptr || mode == nullptr) return fail_open(EINVAL, false);
  const bool create = mode[0] == 'w';
  const bool writes = create || std::strchr(mode, '+') != nullptr;
  const int flags = (writes ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0) | O_CLOEXEC;
  const int fd = ::open(name, flags, 0666);
  if (fd < 0) return fail_open(errno, false);
  const auto refuse = [fd](int error, bool in_use) {
    ::close(fd);
    return fail_open(error, in_use);
  };
  if (lock_whole(fd, writes) == lock_result::in_use) return refuse(EAGAIN, true);
  struct stat st {};
  if (create && (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)))
    return refuse(errno, false);
  auto *f = new (std::nothrow) posix_file;
  if (f == nullptr) return refuse(ENOMEM, false);
  f->fd = fd;
  f->writes = writes;
  t_open_errno = 0;
  t_in_use = false;
  return reinterpret_cast<diskimage_file *>(f);
}

void posix_close(diskimage_file *file) {
  posix_file *f = record(file);
  if (f == nullptr) return;
  ::close(f->fd);
  delete f;
}

uint32_t posix_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  posix_file *f = record(file);
  if (f == nullptr || !addressable(offset, count)) return 0;
  auto *out = static_cast<char *>(buffer);
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    return ::pread(f->fd, out + done, count - done, at);
  });
}

uint32_t posix_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer) {
  posix_file *f = record(file);
  if (f == nullptr || !f->writes || !addressable(offset, count)) return 0;
  const auto *in = static_cast<const char *>(buffer);
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    return ::pwrite(f->fd, in + done, count - done, at);
  });
}

int posix_sync(diskimage_file *file) {
  posix_file *f = record(file);
  if (f == nullptr) return -1;
  if (!f->writes) return 0;
  int rc;
  do rc = ::fdatasync(f->fd); while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

const diskimage_file_interface kTable = {posix_open, posix_close, posix_read, posix_write,
                                         posix_sync};

}  // namespace

extern "C" const diskimage_file_interface *diskimage_posix_files(void) { return &kTable; }

extern "C" void diskimage_posix_install(void) { diskimage_set_file_interface(&kTable); }

extern "C" int diskimage_posix_open_in_use(void) { return t_in_use ? 1 : 0; }

extern "C" int diskimage_posix_open_errno(void) { return t_open_errno; }
