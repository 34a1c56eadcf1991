// The disk an input of compare holds: an image with its chain, read
// through the library, or a raw file, read as is.
//
// An image's disk is the sectors of its geometry (cylinders x heads x
// sectors); sectors of the last block beyond the geometry are not part of
// it.  A raw file's disk is the file's own length; a final partial sector
// reads as that many bytes followed by zeros.  The disk is read from its
// start to its end; an image's blocks are read ahead and decoded on every
// core (see parallel_block_reader.h).
#ifndef DSKTOOL_DISK_CONTENT_H
#define DSKTOOL_DISK_CONTENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "image_chain.h"
#include "parallel_block_reader.h"

namespace dsktool {

class DiskContent {
 public:
  // Opens `name`: as an image with `parents` (nearest first; the chain must
  // be complete) when it begins with the image signature, otherwise as a
  // raw file, which takes no parents.  A URL is always opened as an image.
  // False with a message in `error`, which names `parent_option` for a
  // parent not given.
  bool open(const std::string &name, const std::vector<std::string> &parents, std::string_view parent_option,
            std::string &error);

  bool is_image() const { return chain_.image() != nullptr; }
  // The disk's length in bytes.
  uint64_t bytes() const { return bytes_; }
  // Reads the next `count` bytes of the disk (the first call reads from
  // its start; at most bytes() in all).  False with a message naming the
  // file and the place in `error`.
  bool read_next(uint8_t *buffer, uint64_t count, std::string &error);

 private:
  bool read_image(uint8_t *buffer, uint64_t count, std::string &error);
  bool read_raw(uint8_t *buffer, uint64_t count, std::string &error);

  std::string name_;
  ImageChain chain_;
  UniqueFd raw_;
  uint64_t bytes_ = 0;
  uint64_t position_ = 0;
  std::unique_ptr<ParallelBlockReader> blocks_;  // an image's blocks, in order
  ParallelBlockReader::Block block_;             // the block being consumed
  std::size_t used_ = 0;                         // its bytes consumed
};

}  // namespace dsktool

#endif
