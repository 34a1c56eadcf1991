// Refusing outputs that would destroy data: an output that is one of the
// command's inputs (creating it truncates the file before a single byte of
// it is read), an existing file that is not an image (for the commands
// that write images) or that is one (for extract, which writes raw data),
// unless the user asked for it with --force.  An output in use is refused
// before those, --force or not.
#ifndef DSKTOOL_OUTPUT_GUARD_H
#define DSKTOOL_OUTPUT_GUARD_H

#include <string>
#include <vector>

namespace dsktool {

// True (after printing a message naming both) when `output` is the same
// file as one of `inputs`, also through a link.
bool output_is_an_input(const std::string &output, const std::vector<std::string> &inputs);

// True (after printing a message) when `output` exists, holds data and is
// not a disk image: a regular file that is not empty, or a block device.
// Replacing an image, creating a new file, or writing to a character
// device such as /dev/null is allowed.
bool output_would_replace_data(const std::string &output);

// True (after printing a message) when `output` is a regular file that
// begins like a disk image: what extract's raw data must not replace
// unasked.
bool output_is_an_image(const std::string &output);

// True (after printing "cannot create OUTPUT: the file is in use by ...")
// when another open holds the image lock of an existing `output`.
bool output_in_use(const std::string &output);

}  // namespace dsktool

#endif
