// Rewriting an image's flags and digests in place through the library's
// header update, with the failure put in words and mapped to an exit status.
#ifndef DSKTOOL_HEADER_EDIT_H
#define DSKTOOL_HEADER_EDIT_H

#include <string>

#include "diskimage/diskimage.h"

namespace dsktool {

// Applies `update` to the image file `name`.  On failure returns false,
// prints the message naming the file, and sets `status` to exit_in_use
// when another process holds the image, exit_cannot_open when the file
// cannot be opened or is not an image, exit_failed otherwise.
bool edit_header(const std::string &name, const diskimage_header_update &update, int &status);

}  // namespace dsktool

#endif
