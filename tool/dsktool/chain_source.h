// A file interface in which one reserved name is a virtual, read-only raw
// disk: the sectors of an open image chain, in order, as diskimage_read()
// returns them.  Every other name goes to the standard-file operations.
//
// This lets diskimage_compress() pack an image chain exactly as it packs a
// raw dump: the result is the image that packing the original disk would
// have produced.  The virtual disk ends at the first block held by no image
// of the chain when every block after it is absent too (an absent tail), so
// the new image keeps that tail absent and its digest covers what the
// original digest covered.
#ifndef DSKTOOL_CHAIN_SOURCE_H
#define DSKTOOL_CHAIN_SOURCE_H

#include <cstdint>

#include "diskimage/diskimage.h"

namespace dsktool {

// While alive, the installed file interface serves chain_source_name() from
// `image` (and its parents); the destructor reinstalls the standard files.
class ChainSource {
 public:
  // Serves every block of `image`, up to an absent tail.  Reads of whole
  // blocks in order (as a packer makes them) are served from blocks read
  // ahead on `threads` threads (0: one per core).
  explicit ChainSource(diskimage_handle *image, unsigned threads = 1);
  ~ChainSource();
  ChainSource(const ChainSource &) = delete;
  ChainSource &operator=(const ChainSource &) = delete;

  // The reserved name; it cannot be a path a user gives (it holds a byte
  // that no command-line argument from the shell carries).
  static const char *name();
  // The first read failure inside the virtual disk (other than reaching an
  // absent tail), or NONE; the compression run that saw one is worthless.
  static diskimage_error read_error();
  static uint32_t failed_block();
};

}  // namespace dsktool

#endif
