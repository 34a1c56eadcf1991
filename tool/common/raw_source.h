// The raw disk dump a packing tool reads, opened once by the tool before
// the library reads it, so that the tool can say what it is and how long.
//
// The source is opened through the standard-file operations and held open
// while the library packs it: a stream (a pipe, standard input) opened
// again by the library is the same record (see stdfile.cpp), so the bytes
// the tool looked at are not lost.  "-" names standard input.
#ifndef TOOL_COMMON_RAW_SOURCE_H
#define TOOL_COMMON_RAW_SOURCE_H

#include <cstdint>
#include <optional>
#include <string>

#include "diskimage/diskimage.h"

class RawSource {
 public:
  RawSource() = default;
  ~RawSource();
  RawSource(const RawSource &) = delete;
  RawSource &operator=(const RawSource &) = delete;

  // Opens `name` ("-" for standard input); false with errno set on
  // failure.  The standard-file operations must be installed.
  bool open(const std::string &name);
  // The name to give the library: `name`, or /dev/stdin for "-".
  const std::string &library_name() const { return library_name_; }
  // The size in bytes of a regular file or a block device; nothing for a
  // stream or another file whose size the system does not tell.
  std::optional<uint64_t> size() const { return size_; }
  bool is_stream() const;
  // True when the source begins with the image signature.
  bool is_an_image() const;
  // After packing: the errno of a real read error, or 0.
  int read_errno() const;
  // After packing a stream: the bytes taken from it, and whether any byte
  // follows the `consumed` first.
  uint64_t taken() const;
  bool has_more_after(uint64_t consumed) const;

 private:
  std::string library_name_;
  diskimage_file *file_ = nullptr;
  std::optional<uint64_t> size_;
};

#endif
