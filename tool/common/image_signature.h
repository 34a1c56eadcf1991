// Whether a file begins like a disk image, judged by the header decoder:
// what the refusals of a swapped argument or of an output that would
// replace other data ask.
#ifndef TOOL_COMMON_IMAGE_SIGNATURE_H
#define TOOL_COMMON_IMAGE_SIGNATURE_H

#include <string>

// True when `name` opens and its first bytes decode as an image header (a
// short file is zero-padded).  Read without the image lock: a file another
// process writes is still an image, and its being in use is a reason of
// its own.
bool begins_like_an_image(const std::string &name);

#endif
