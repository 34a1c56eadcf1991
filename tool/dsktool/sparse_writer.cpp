#include "sparse_writer.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace dsktool {

SparseWriter::SparseWriter(int fd) : fd_(fd), sparse_(false) {
  struct stat st {};
  sparse_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool SparseWriter::write_all(const uint8_t *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SparseWriter::write(std::span<const uint8_t> bytes) {
  const bool zero = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  if (sparse_ && zero) {
    if (lseek(fd_, static_cast<off_t>(bytes.size()), SEEK_CUR) < 0) return false;
    pending_hole_ = true;
  } else {
    if (!write_all(bytes.data(), bytes.size())) return false;
    pending_hole_ = false;
  }
  position_ += bytes.size();
  return true;
}

bool SparseWriter::finish() {
  if (!sparse_ || !pending_hole_) return true;
  return ftruncate(fd_, static_cast<off_t>(position_)) == 0;
}

}  // namespace dsktool
