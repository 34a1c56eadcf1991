// An image file opened for reading its raw bytes through the installed
// file operations, for checking a file the library may refuse to open.
#ifndef DSKTOOL_RAW_IMAGE_FILE_H
#define DSKTOOL_RAW_IMAGE_FILE_H

#include <cstdint>
#include <string>

#include "diskimage/diskimage.h"

namespace dsktool {

class RawImageFile {
 public:
  RawImageFile() = default;
  ~RawImageFile();
  RawImageFile(const RawImageFile &) = delete;
  RawImageFile &operator=(const RawImageFile &) = delete;

  // Opens `name` read-only through the tools' file operations (a URL too)
  // and learns its size: from the system for a local file, by probing the
  // end for a remote one.  CANNOT_OPEN when either fails.
  diskimage_error open(const std::string &name);
  uint64_t size() const { return size_; }
  // Reads exactly `count` bytes at `offset`; false when short.
  bool read(uint64_t offset, void *buffer, uint64_t count) const;

 private:
  diskimage_file *file_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace dsktool

#endif
