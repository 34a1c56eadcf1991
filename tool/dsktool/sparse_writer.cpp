/*
 * Writes a disk in order, seeking over zeros when the descriptor is a regular file. write()
 * gathers small pieces in buffer_, while write_units() sends long runs directly; both flush before
 * they seek, so the file offset matches the data. finish() must come last, as buffered bytes and a
 * trailing hole may still be outstanding.
 */
#include "sparse_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace dsktool {

namespace {

constexpr std::size_t kGather = 1 << 20;

bool all_zero(std::span<const uint8_t> bytes) {
  // If the first byte is zero and every byte equals its neighbour, all are zero. An empty span
  // counts as zero.
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

}  // namespace

SparseWriter::SparseWriter(int fd) : fd_(fd), sparse_(false) {
  struct stat st {};
  sparse_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  buffer_.reserve(kGather);
}

bool SparseWriter::flush() {
  if (buffer_.empty()) return true;
  const bool ok = write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok;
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
  if (sparse_ && all_zero(bytes)) {
    if (!flush()) return false;
    if (lseek(fd_, static_cast<off_t>(bytes.size()), SEEK_CUR) < 0) return false;
    pending_hole_ = true;
  } else {
    if (buffer_.size() + bytes.size() > kGather && !flush()) return false;
    // The flush above has emptied the buffer by now, so writing directly keeps the order.
    if (bytes.size() >= kGather) {
      if (!write_all(bytes.data(), bytes.size())) return false;
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    pending_hole_ = false;
  }
  position_ += bytes.size();
  return true;
}

bool SparseWriter::write_units(std::span<const uint8_t> bytes, std::size_t unit) {
  if (!flush()) return false;
  while (!bytes.empty()) {
    // The stretch of units that are all zero, or of units that are not.
    const bool zero = sparse_ && all_zero(bytes.first(std::min(unit, bytes.size())));
    // Units of data, zero, zero, data become one write, one seek and one write.
    std::size_t length = 0;
    while (length < bytes.size()) {
      const std::span<const uint8_t> next = bytes.subspan(length, std::min(unit, bytes.size() - length));
      if ((sparse_ && all_zero(next)) != zero) break;
      length += next.size();
    }
    if (zero) {
      if (lseek(fd_, static_cast<off_t>(length), SEEK_CUR) < 0) return false;
    } else if (!write_all(bytes.data(), length)) {
      return false;
    }
    pending_hole_ = zero;
    position_ += length;
    bytes = bytes.subspan(length);
  }
  return true;
}

bool SparseWriter::finish() {
  if (!flush()) return false;
  if (!sparse_ || !pending_hole_) return true;
  // Seeking past the end does not lengthen a file, so a trailing hole needs this.
  return ftruncate(fd_, static_cast<off_t>(position_)) == 0;
}

}  // namespace dsktool
