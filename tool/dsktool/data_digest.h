// Recomputing an image's digest by reading every block through its chain,
// and deciding whether it matches the digest in the header (the decision
// is digest/digest_check.h's, shared with the Python package; this reads
// the blocks ahead on several threads and reports progress).
#ifndef DSKTOOL_DATA_DIGEST_H
#define DSKTOOL_DATA_DIGEST_H

#include <cstdint>
#include <functional>

#include "diskimage/diskimage.h"
#include "digest/digest_check.h"

namespace dsktool {

using image_digest::DigestCheck;

// Reads every block of `handle` (with its parents) and checks the header's
// digest.  `progress` is called with the number of blocks done so far.
// Blocks are read on `threads` threads (0: one per core), digested in order.
DigestCheck check_digest(diskimage_handle *handle, const std::function<void(uint32_t)> &progress,
                         unsigned threads = 1);

}  // namespace dsktool

#endif
