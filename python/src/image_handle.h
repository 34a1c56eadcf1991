// An image with its parent chain as the library opens it
// (diskimage_open_chain()), owned: the handle closes the whole chain.
#ifndef DISKIMAGE_PYTHON_IMAGE_HANDLE_H
#define DISKIMAGE_PYTHON_IMAGE_HANDLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diskimage/diskimage.h"

namespace pydiskimage {

struct HandleCloser {
  void operator()(diskimage_handle *h) const { diskimage_close(h); }
};
using HandleOwner = std::unique_ptr<diskimage_handle, HandleCloser>;

// Opens names[0] with its parents, nearest first, every link checked under
// `policy` (DISKIMAGE_CHAIN_*); only names[0] writable when asked.  Throws
// LibraryFailure naming the file that would not open (and its parent, for
// a wrong parent).
HandleOwner open_chain(const std::vector<std::string> &names, bool writable, uint32_t policy);

}  // namespace pydiskimage

#endif
