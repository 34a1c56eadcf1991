#include "raw_image_file.h"

#include <algorithm>
#include <sys/stat.h>

#include "common/stdfile.h"

namespace dsktool {

RawImageFile::~RawImageFile() {
  if (file_ != nullptr) stdfile_interface.close(file_);
}

diskimage_error RawImageFile::open(const std::string &name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return DISKIMAGE_ERR_CANNOT_OPEN;
  file_ = stdfile_interface.open(name.c_str(), "rb");
  if (file_ == nullptr) return DISKIMAGE_ERR_CANNOT_OPEN;
  size_ = static_cast<uint64_t>(st.st_size);
  return DISKIMAGE_ERR_NONE;
}

bool RawImageFile::read(uint64_t offset, void *buffer, uint64_t count) const {
  auto *out = static_cast<uint8_t *>(buffer);
  while (count > 0) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, 1u << 30));
    if (stdfile_interface.read(file_, offset, n, out) != n) return false;
    offset += n;
    out += n;
    count -= n;
  }
  return true;
}

}  // namespace dsktool
