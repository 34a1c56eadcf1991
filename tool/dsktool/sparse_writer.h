// Sequential output of a raw disk to a file descriptor.  On a regular file
// all-zero runs become holes (the file is extended to its full length at
// the end); on anything else (a pipe, a terminal) every byte is written.
// Data is gathered into writes of about 1 MiB, so that a disk written a
// block at a time costs few system calls; a failure may therefore show at a
// later write() or at finish().
#ifndef DSKTOOL_SPARSE_WRITER_H
#define DSKTOOL_SPARSE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dsktool {

class SparseWriter {
 public:
  // Takes `fd` (not owned: the caller closes it).  Sparse writing is used
  // when `fd` is a regular file.
  explicit SparseWriter(int fd);

  // Appends `bytes`; false (with errno set) when the system refused.
  bool write(std::span<const uint8_t> bytes);
  // Appends `bytes`, a run of whole units of `unit` bytes (the last may be
  // shorter), written straight from the caller's memory: the stretches of
  // all-zero units become holes, the rest goes out in one write each.  For
  // callers that hold large runs, which gathering would only copy.
  bool write_units(std::span<const uint8_t> bytes, std::size_t unit);
  // Makes the file as long as everything written; false on failure.
  bool finish();
  uint64_t position() const { return position_; }

 private:
  bool write_all(const uint8_t *data, std::size_t size);
  bool flush();

  int fd_;
  bool sparse_;
  uint64_t position_ = 0;
  bool pending_hole_ = false;  // the last bytes were skipped, not written
  std::vector<uint8_t> buffer_;  // data written but not yet passed on
};

}  // namespace dsktool

#endif
