/*
 * Holds one read handle on a source from open() until destruction and answers questions about it
 * through that handle. open() must have succeeded before the other queries are made, while the
 * size is settled once, during open().
 */
#include "common/raw_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stdfile.h"

RawSource::~RawSource() {
  if (file_ != nullptr) stdfile_close(file_);
}

bool RawSource::open(const std::string &name) {
  library_name_ = name == "-" ? std::string("/dev/stdin") : name;
  struct stat st {};
  if (::stat(library_name_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  file_ = stdfile_open(library_name_.c_str(), "rb");
  if (file_ == nullptr) return false;
  if (S_ISREG(st.st_mode)) {
    size_ = static_cast<uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    // stat reports no usable length for a block device, so the kernel is asked through a
    // short-lived descriptor. If that fails, open() still succeeds and the size stays unset.
    const int fd = ::open(library_name_.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t bytes = 0;
    if (fd >= 0 && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0) size_ = bytes;
    if (fd >= 0) ::close(fd);
  }
  return true;
}

bool RawSource::is_stream() const { return stdfile_stream_taken(file_, nullptr); }

bool RawSource::is_an_image() const {
  // The header decoder judges the signature; a short file is zero-padded.
  uint8_t bytes[DISKIMAGE_HEADER_SIZE] = {};
  if (stdfile_read(file_, 0, sizeof bytes, bytes) == 0) return false;
  diskimage_header header{};
  return diskimage_decode_header(bytes, &header) == DISKIMAGE_ERR_NONE;
}

int RawSource::read_errno() const { return stdfile_read_errno(file_); }

uint64_t RawSource::taken() const {
  uint64_t n = 0;
  stdfile_stream_taken(file_, &n);
  return n;
}

// Probes by reading one byte at that offset, so on a pipe it can wait for the writer.
bool RawSource::has_more_after(uint64_t consumed) const {
  uint8_t byte = 0;
  return stdfile_read(file_, consumed, 1, &byte) == 1;
}
