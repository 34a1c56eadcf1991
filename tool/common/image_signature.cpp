/*
 * Reads a file's first bytes and lets the library's header decoder judge them.
 */
#include "common/image_signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "common/unique_fd.h"
#include "diskimage/diskimage.h"

bool begins_like_an_image(const std::string &name) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer.
  const UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  uint8_t bytes[DISKIMAGE_HEADER_SIZE] = {};
  const bool read = ::pread(fd.get(), bytes, sizeof bytes, 0) > 0;
  diskimage_header header{};
  return read && diskimage_decode_header(bytes, &header) == DISKIMAGE_ERR_NONE;
}
