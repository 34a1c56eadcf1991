// Recomputing an image's digest by reading every block through its chain,
// and deciding whether it matches the digest in the header, as the tools'
// verify does.
//
// The digest in the header covers the blocks that were read when the image
// was packed, each a full block, in order.  A source shorter than the
// geometry leaves the blocks from some k on absent; then the digest covers
// blocks 0 to k-1 only.  Two such tails are recognised: the blocks from k on
// are held by no image of the chain, or this image's own file holds none of
// them (the digest was taken before the parent supplied them).
#ifndef DISKIMAGE_PYTHON_DATA_DIGEST_H
#define DISKIMAGE_PYTHON_DATA_DIGEST_H

#include <cstdint>

#include "diskimage/diskimage.h"

namespace pydiskimage {

struct DigestCheck {
  enum class Outcome {
    match,       // every block read and the digest matches
    match_tail,  // the digest matches blocks 0 to covered_blocks-1; the rest is an absent tail
    mismatch,    // every block needed was read, the digest differs
    unreadable,  // block first_unreadable could not be read
  };
  Outcome outcome = Outcome::mismatch;
  uint32_t covered_blocks = 0;    // blocks the matching digest covers
  uint32_t first_unreadable = 0;  // for unreadable, and the tail start for match_tail
  diskimage_error read_code = DISKIMAGE_ERR_NONE;
  uint8_t computed[16] = {};      // digest over every block read (before any failure)
};

// Reads every block of `handle` (with its parents) and checks the header's
// digest.  Blocks are read on `threads` threads (0: one per core) a batch
// at a time, digested in order.
DigestCheck check_digest(diskimage_handle *handle, unsigned threads);

}  // namespace pydiskimage

#endif
