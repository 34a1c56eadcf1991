// The digest a header should hold for the data an image reads now: every
// block read through its chain, each a full block, in order, computed the
// way verify computes it (data_digest.h), with a progress bar.
#ifndef DSKTOOL_IMAGE_DIGEST_H
#define DSKTOOL_IMAGE_DIGEST_H

#include <cstdint>
#include <string>

#include "diskimage/diskimage.h"

namespace dsktool {

// Fills `md5` with the digest of `handle`'s data as read through its open
// parents.  False, with a message naming `name` and the block in `error`,
// when a block cannot be read (a block absent from every image of a chain
// that is not complete, or a damaged block).  `label` starts the progress
// line.
bool digest_of_data(diskimage_handle *handle, const std::string &name, const char *label,
                    uint8_t md5[16], std::string &error);

}  // namespace dsktool

#endif
