#include "raw_image_file.h"

#include <algorithm>
#include <sys/stat.h>

#include "image_chain.h"
#include "remote_names.h"

namespace dsktool {

namespace {

// True when the file has a byte at `offset`.
bool has_byte(const diskimage_file_interface &files, diskimage_file *file, uint64_t offset) {
  uint8_t byte = 0;
  return files.read(file, offset, 1, &byte) == 1;
}

// The length of a file whose size the table does not tell (a remote
// object): the first offset without a byte, found by doubling and halving,
// some 2 log2(size) one-byte reads.
uint64_t probed_size(const diskimage_file_interface &files, diskimage_file *file) {
  if (!has_byte(files, file, 0)) return 0;
  uint64_t low = 0;  // has a byte
  uint64_t high = 1;
  while (high < (uint64_t{1} << 62) && has_byte(files, file, high)) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    (has_byte(files, file, mid) ? low : high) = mid;
  }
  return high;
}

}  // namespace

RawImageFile::~RawImageFile() {
  if (file_ != nullptr) standard_files().close(file_);
}

diskimage_error RawImageFile::open(const std::string &name) {
  const diskimage_file_interface &files = standard_files();
  if (is_url(name)) {
    file_ = files.open(name.c_str(), "rb");
    if (file_ == nullptr) return DISKIMAGE_ERR_CANNOT_OPEN;
    size_ = probed_size(files, file_);
    return DISKIMAGE_ERR_NONE;
  }
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return DISKIMAGE_ERR_CANNOT_OPEN;
  file_ = files.open(name.c_str(), "rb");
  if (file_ == nullptr) return DISKIMAGE_ERR_CANNOT_OPEN;
  size_ = static_cast<uint64_t>(st.st_size);
  return DISKIMAGE_ERR_NONE;
}

bool RawImageFile::read(uint64_t offset, void *buffer, uint64_t count) const {
  auto *out = static_cast<uint8_t *>(buffer);
  while (count > 0) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, 1u << 30));
    if (standard_files().read(file_, offset, n, out) != n) return false;
    offset += n;
    out += n;
    count -= n;
  }
  return true;
}

}  // namespace dsktool
