// Verifying an image and its chain from Python: every link checked, every
// image's digest recomputed through the chain, as `dsktool verify` does.
#ifndef DISKIMAGE_PYTHON_VERIFY_H
#define DISKIMAGE_PYTHON_VERIFY_H

#include <cstdint>
#include <string>
#include <vector>

#include "diskimage/diskimage.h"

namespace pydiskimage {

// What verify found about one image of the chain.
struct ImageFinding {
  std::string path;
  diskimage_header header{};
  // The link to the next image: "none", "ok", "mismatch" or "not given".
  std::string link;
  uint8_t parent_has[16] = {};  // the next image's md5, when one was given
  // The data: "match", "match tail" (an absent tail), "mismatch",
  // "unreadable", or "not read" (a difference image without its parent).
  std::string data;
  uint8_t computed[16] = {};
  uint32_t covered_blocks = 0;
  uint32_t first_unreadable = 0;
  int read_code = 0;
};

// Opens `names` (the image, then its parents nearest first) and checks
// everything, reading each image on `threads` threads (0: one per core).
// Throws LibraryFailure when a file cannot be opened.  Called without the
// interpreter lock.
std::vector<ImageFinding> verify_chain(const std::vector<std::string> &names, unsigned threads);

}  // namespace pydiskimage

#endif
