// Positioned transfers on a descriptor at 64-bit offsets: the one loop that
// the POSIX file table (posix_files.cpp) and the tools' file operations
// (tool/common/stdfile.cpp) run every read and write through.  Internal to
// the project; hosts use the table (diskimage_posix.h).
#ifndef DISKIMAGE_POSIX_POSITIONED_IO_H
#define DISKIMAGE_POSIX_POSITIONED_IO_H

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace diskimage_posix {

static_assert(sizeof(off_t) == 8, "positioned transfers need a 64-bit off_t");

// True when [offset, offset + count) lies within what a descriptor can
// address (the signed off_t).
inline bool addressable(uint64_t offset, uint32_t count) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= max && count <= max - offset;
}

// Repeats transfer(bytes done, file offset) -> ssize_t until count bytes
// have moved, the file ends (0), or an error other than an interruption
// occurs; returns the bytes moved.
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

}  // namespace diskimage_posix

#endif
