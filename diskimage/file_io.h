// Thin wrappers over the installed file operations: exact transfers, sync,
// truncate, and an owner that closes a file through the installed close
// operation.
#ifndef DISKIMAGE_FILE_IO_H
#define DISKIMAGE_FILE_IO_H

#include <cstdint>
#include <memory>

#include "diskimage/library_state.h"

namespace diskimage {

// Closes through whichever close operation is installed at that moment.
struct file_closer {
  void operator()(diskimage_file *file) const {
    const diskimage_file_interface ops = file_ops();
    if (file != nullptr && ops.close != nullptr) ops.close(file);
  }
};
using file_owner = std::unique_ptr<diskimage_file, file_closer>;

// Opens through the installed open operation (which must be installed).
inline file_owner open_file(const char *name, const char *mode) {
  const auto open = file_ops().open;
  return file_owner(open != nullptr ? open(name, mode) : nullptr);
}

// Reads exactly `count` bytes at `offset`: NONE, READ_FAILED on a short
// transfer, NO_FILE_INTERFACE when no read operation is installed.
inline diskimage_error read_exact(diskimage_file *file, uint64_t offset, uint32_t count,
                                  void *buffer) {
  const auto read = file_ops().read;
  if (read == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  return read(file, offset, count, buffer) == count ? DISKIMAGE_ERR_NONE : DISKIMAGE_ERR_READ_FAILED;
}

// Writes exactly `count` bytes at `offset`: NONE, WRITE_FAILED on a short
// transfer, NO_FILE_INTERFACE when no write operation is installed.
inline diskimage_error write_exact(diskimage_file *file, uint64_t offset, uint32_t count,
                                   const void *buffer) {
  const auto write = file_ops().write;
  if (write == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  return write(file, offset, count, buffer) == count ? DISKIMAGE_ERR_NONE
                                                     : DISKIMAGE_ERR_WRITE_FAILED;
}

// Waits until every byte written to `file` is on stable storage: NONE (also
// when the host has no sync operation: nothing more can be done),
// WRITE_FAILED when the sync failed.
inline diskimage_error sync_file(diskimage_file *file) {
  const auto sync = file_ops().sync;
  if (sync == nullptr) return DISKIMAGE_ERR_NONE;
  return sync(file) == 0 ? DISKIMAGE_ERR_NONE : DISKIMAGE_ERR_WRITE_FAILED;
}

// Sets the length of `file` to `length`: NONE, WRITE_FAILED when the
// operation failed, NO_FILE_INTERFACE when no truncate operation is
// installed.
inline diskimage_error truncate_file(diskimage_file *file, uint64_t length) {
  const diskimage_truncate_fn truncate = file_truncate_op();
  if (truncate == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  return truncate(file, length) == 0 ? DISKIMAGE_ERR_NONE : DISKIMAGE_ERR_WRITE_FAILED;
}

}  // namespace diskimage

#endif
