// Packing a raw dump into a new image from Python, with the interpreter
// lock released and the caller's progress function called back.
#ifndef DISKIMAGE_PYTHON_PACK_H
#define DISKIMAGE_PYTHON_PACK_H

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "diskimage/diskimage.h"

namespace pydiskimage {

struct PackRequest {
  std::string source;
  std::string destination;       // the file written (a temporary name)
  std::string destination_name;  // the name to use in messages
  diskimage_header templ{};      // flags, compression, block size, geometry
  std::vector<std::string> parents;  // the parent chain, nearest first
  unsigned threads = 0;          // 0: one per core
  uint32_t codec = DISKIMAGE_DEFLATE_ZLIB;
  int32_t level = 0;             // 0: the codec's default
  pybind11::object progress;     // None, or called as progress(done, total)
};

// Packs; throws LibraryFailure on a library failure and rethrows what the
// progress function raised.  Called with the interpreter lock held.
void pack(const PackRequest &request);

}  // namespace pydiskimage

#endif
