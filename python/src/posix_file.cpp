#include "posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "common/file_lock.h"
#include "common/positioned_io.h"


namespace pydiskimage {

namespace {

// The opaque handle the library sees.
struct PosixFile {
  int fd = -1;
};

thread_local OpenFailure open_failure;

PosixFile *record(diskimage_file *file) { return reinterpret_cast<PosixFile *>(file); }

// The library's three modes.
int open_flags(const char *mode) {
  if (std::strcmp(mode, "rb") == 0) return O_RDONLY;
  if (std::strcmp(mode, "rb+") == 0) return O_RDWR;
  if (std::strcmp(mode, "wb") == 0) return O_WRONLY | O_CREAT;  // truncated once locked
  return -1;
}

diskimage_file *fail_open(int os_errno, const char *name) {
  open_failure = {os_errno, name == nullptr ? std::string() : std::string(name)};
  return nullptr;
}

// Opens holding the tools' image lock (see file_lock.h): shared for
// reading, exclusive for writing, so that the package neither writes an
// image that someone reads or writes nor reads one that is being written.
// A refused lock fails the open with EBUSY.  "wb" truncates only once the
// lock is held, so a refused open leaves the file untouched.
diskimage_file *posix_open(const char *name, const char *mode) {
  const int flags = mode == nullptr ? -1 : open_flags(mode);
  if (name == nullptr || flags < 0) return fail_open(EINVAL, name);
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_open(errno, name);
  const FileLockKind kind = flags == O_RDONLY ? FileLockKind::shared : FileLockKind::exclusive;
  if (lock_file(fd, kind) == FileLockResult::in_use) {
    ::close(fd);
    return fail_open(EBUSY, name);
  }
  struct stat st {};
  if ((flags & O_CREAT) != 0 && (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0))) {
    const int error = errno;
    ::close(fd);
    return fail_open(error, name);
  }
  auto file = std::make_unique<PosixFile>();
  file->fd = fd;
  return reinterpret_cast<diskimage_file *>(file.release());
}

void posix_close(diskimage_file *file) {
  std::unique_ptr<PosixFile> owned(record(file));
  if (owned && owned->fd >= 0) ::close(owned->fd);
}

uint32_t posix_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  PosixFile *f = record(file);
  if (f == nullptr || !addressable(offset, count)) return 0;
  auto *out = static_cast<char *>(buffer);
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    return ::pread(f->fd, out + done, count - done, at);
  });
}

uint32_t posix_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer) {
  PosixFile *f = record(file);
  if (f == nullptr || !addressable(offset, count)) return 0;
  const auto *in = static_cast<const char *>(buffer);
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    return ::pwrite(f->fd, in + done, count - done, at);
  });
}

int posix_sync(diskimage_file *file) {
  PosixFile *f = record(file);
  if (f == nullptr) return -1;
  int rc;
  do {
    rc = ::fdatasync(f->fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

}  // namespace

const diskimage_file_interface posix_file_interface = {posix_open, posix_close, posix_read,
                                                       posix_write, posix_sync};

OpenFailure last_open_failure() { return open_failure; }

void clear_open_failure() { open_failure = {}; }

}  // namespace pydiskimage
