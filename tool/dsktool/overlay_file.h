// A local overlay over a base image that must not be written (an image
// named by URL, or any read-only base): serve and mount --overlay FILE.
//
// The overlay is a difference image whose parent is the base: it names the
// base's digest as its parent digest, so that the library checks the link
// at every open.  When FILE does not exist it is created, empty, with the
// base's geometry, block size and compression (as `dsktool create FILE
// --parent BASE` makes it); when it exists it is reused, after checking
// that it is a difference image and that its parent digest is the base's.
// Writes then go to the overlay only.  Its blocks can later be folded into
// a local copy of the base with `dsktool commit FILE --parent COPY`.
#ifndef DSKTOOL_OVERLAY_FILE_H
#define DSKTOOL_OVERLAY_FILE_H

#include <string>
#include <vector>

#include "cli_fwd.h"

#include "image_chain.h"

namespace dsktool {

// Adds `--overlay FILE` to serve or mount.
CLI::Option *add_overlay_option(CLI::App *command, std::string &overlay);

// Opens `overlay` (writable when asked) over `base` and its `parents`,
// creating the overlay first when it does not exist.  The chain must be
// complete.  On failure prints why and ends the command (status 1 for an
// image in use or an overlay that cannot be made, 4 when an image cannot
// be opened or the overlay belongs to another base).
void open_overlay_chain(ImageChain &chain, const std::string &overlay, const std::string &base,
                        const std::vector<std::string> &parents, bool writable);

}  // namespace dsktool

#endif
