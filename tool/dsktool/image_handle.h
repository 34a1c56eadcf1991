// An owner for one image handle opened outside an ImageChain.
#ifndef DSKTOOL_IMAGE_HANDLE_H
#define DSKTOOL_IMAGE_HANDLE_H

#include <memory>

#include "diskimage/diskimage.h"

namespace dsktool {

struct HandleCloser {
  void operator()(diskimage_handle *handle) const { diskimage_close(handle); }
};
// Close it before the parents it was opened against.
using HandleOwner = std::unique_ptr<diskimage_handle, HandleCloser>;

}  // namespace dsktool

#endif
