// The POSIX file table: descriptors, positioned transfers, fdatasync,
// ftruncate, and the image locks (see diskimage_posix.h).
#include "diskimage/posix/diskimage_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "diskimage/posix/image_lock.h"
#include "diskimage/posix/positioned_io.h"

namespace {

using diskimage_posix::addressable;
using diskimage_posix::lock_result;
using diskimage_posix::lock_whole;
using diskimage_posix::transfer_all;

// Both are per thread, so a thread asking why its open failed is not answered with another
// thread's result. Every way out of posix_open sets the two together.
thread_local int t_open_errno = 0;
thread_local bool t_in_use = false;

// The record behind the opaque diskimage_file pointer. posix_open allocates it with malloc, so
// these initialisers do not run for it: a field added here must also be assigned there.
struct posix_file {
  int fd = -1;
  bool writes = false;
};

posix_file *record(diskimage_file *file) { return reinterpret_cast<posix_file *>(file); }

diskimage_file *fail_open(int error, bool in_use) {
  t_open_errno = error;
  t_in_use = in_use;
  return nullptr;
}

diskimage_file *posix_open(const char *name, const char *mode) {
  if (name == nullptr || mode == nullptr) return fail_open(EINVAL, false);
  const bool create = mode[0] == 'w';
  // "rb" gives neither flag, "rb+" writes without creating, "wb" does both. Only a leading 'w' and
  // a '+' anywhere count.
  const bool writes = create || std::strchr(mode, '+') != nullptr;
  // O_TRUNC is left out on purpose: it would empty the file before the lock is asked for.
  const int flags = (writes ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0) | O_CLOEXEC;
  const int fd = ::open(name, flags, 0666);
  if (fd < 0) return fail_open(errno, false);
  // errno is passed as an argument, so it is read before close() can change it.
  const auto refuse = [fd](int error, bool in_use) {
    ::close(fd);
    return fail_open(error, in_use);
  };
  if (lock_whole(fd, writes) == lock_result::in_use) return refuse(EAGAIN, true);
  struct stat st {};
  // ftruncate is for regular files only; another file type opened "wb" keeps its contents.
  if (create && (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)))
    return refuse(errno, false);
  // malloc, not new: the archive needs nothing of the C++ runtime, so a
  // host in C links it as it is.
  auto *f = static_cast<posix_file *>(std::malloc(sizeof(posix_file)));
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
  std::free(f);
}

uint32_t posix_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  posix_file *f = record(file);
  if (f == nullptr || !addressable(offset, count)) return 0;
  auto *out = static_cast<char *>(buffer);
  // If 10 bytes are wanted and the first pread returns 6, the next asks for 4 at offset + 6, into
  // out + 6.
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    return ::pread(f->fd, out + done, count - done, at);
  });
}

uint32_t posix_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer) {
  posix_file *f = record(file);
  // Returning 0 bytes moved is how a refusal is reported, as a short count is for a failed
  // transfer.
  if (f == nullptr || !f->writes || !addressable(offset, count)) return 0;
  const auto *in = static_cast<const char *>(buffer);
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    return ::pwrite(f->fd, in + done, count - done, at);
  });
}

int posix_sync(diskimage_file *file) {
  posix_file *f = record(file);
  if (f == nullptr) return -1;
  // A file opened "rb" has nothing of its own to flush, so this counts as success.
  if (!f->writes) return 0;
  int rc;
  do rc = ::fdatasync(f->fd); while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

// The initialisers are positional and must follow the field order of diskimage_file_interface.
const diskimage_file_interface kTable = {posix_open, posix_close, posix_read, posix_write,
                                         posix_sync};

}  // namespace

extern "C" int diskimage_posix_truncate(diskimage_file *file, uint64_t length) {
  posix_file *f = record(file);
  // Compared while still unsigned: a length of 2^63 would turn negative in the cast to off_t.
  if (f == nullptr || !f->writes || length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return -1;
  int rc;
  do rc = ::ftruncate(f->fd, static_cast<off_t>(length)); while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

extern "C" const diskimage_file_interface *diskimage_posix_files(void) { return &kTable; }

extern "C" void diskimage_posix_install(void) {
  diskimage_set_file_interface(&kTable);
  diskimage_set_file_truncate(diskimage_posix_truncate);
}

extern "C" int diskimage_posix_open_in_use(void) { return t_in_use ? 1 : 0; }

extern "C" int diskimage_posix_open_errno(void) { return t_open_errno; }
