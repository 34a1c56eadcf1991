// Recomputing an image's digest by reading every block through its chain,
// and deciding whether it matches the digest in the header, as the tools'
// verify does: the decision is digest/digest_check.h's, which dsktool
// verify makes too; this reads the blocks on several threads, a batch at
// a time.
#ifndef DISKIMAGE_PYTHON_DATA_DIGEST_H
#define DISKIMAGE_PYTHON_DATA_DIGEST_H

#include "diskimage/diskimage.h"
#include "digest/digest_check.h"

namespace pydiskimage {

using image_digest::DigestCheck;

// Reads every block of `handle` (with its parents) and checks the header's
// digest.  Blocks are read on `threads` threads (0: one per core) a batch
// at a time, digested in order.
DigestCheck check_digest(diskimage_handle *handle, unsigned threads);

}  // namespace pydiskimage

#endif
