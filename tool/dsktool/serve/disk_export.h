// An open image chain seen as a disk of bytes, for the network server and
// the file system mount: a thin layer over the library's disk view
// (diskimage_pread(), diskimage_pwrite(), diskimage_block_status(), ...)
// that turns its results into the shapes the front-ends answer with.
//
// Every call may come from any thread, several at once: the library lets
// reads of one handle run in parallel and gives each write the handle to
// itself.
#ifndef DSKTOOL_SERVE_DISK_EXPORT_H
#define DSKTOOL_SERVE_DISK_EXPORT_H

#include <cstdint>
#include <span>
#include <vector>

#include "diskimage/diskimage.h"

namespace dsktool::serve {

// The outcome of a transfer: NONE, or the library's code for the sector
// that failed.
struct ExportResult {
  diskimage_error code = DISKIMAGE_ERR_NONE;
  uint32_t sector = 0;  // the sector that failed, when code is not NONE
  explicit operator bool() const { return code == DISKIMAGE_ERR_NONE; }
};

// A run of the disk with one allocation state.
struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool hole = false;  // held by no image of the chain
  bool zero = false;  // reads as zeros (a hole, or stored as the all-zero block)
};

class DiskExport {
 public:
  // `image` stays owned by the caller and must outlive the export; its
  // chain must be complete (the farthest image declares no parent).
  DiskExport(diskimage_handle *image, bool writable);

  // The disk's bytes (diskimage_disk_size()).
  uint64_t size() const { return size_; }
  bool writable() const { return writable_; }
  // The image's block in bytes: the transfer size it serves best.
  uint32_t block_bytes() const { return block_bytes_; }

  // Every range below requires offset + length <= size(); callers check.
  //
  // A block held by no image of the chain reads as zeros.
  ExportResult read(uint64_t offset, std::span<uint8_t> out);
  // As read(), and in the same look at the block maps the runs of the
  // range that no image holds, in order, merged, into `holes`.
  ExportResult read_with_holes(uint64_t offset, std::span<uint8_t> out,
                               std::vector<Extent> &holes);
  ExportResult write(uint64_t offset, std::span<const uint8_t> data);
  // Makes the range read as zeros (diskimage_pwrite_zeroes()).  With
  // `may_punch` (NBD's zero without NO_HOLE) blocks that already read as
  // zeros are left alone, so zeroing an empty image stores nothing, and
  // whole blocks become absent where the chain allows; without it (NO_HOLE)
  // the zeros are written in this image's file, so the range is allocated.
  ExportResult write_zeroes(uint64_t offset, uint64_t length, bool may_punch);
  // True when the whole range already reads as zeros by the block maps
  // alone: zeroing it needs no write at all.
  bool reads_as_zeroes(uint64_t offset, uint64_t length);
  // The allocation states from `offset` on, neighbours with the same state
  // merged: at most `max_extents` runs, together at most `length` bytes.
  std::vector<Extent> allocation(uint64_t offset, uint64_t length, size_t max_extents);
  // Reads the range (up to a bound) so that later reads find it cached.
  ExportResult cache(uint64_t offset, uint64_t length);
  // Commits everything written so far to storage; true on success.
  bool flush();

 private:
  diskimage_handle *image_;
  bool writable_;
  uint64_t size_ = 0;
  uint32_t block_bytes_ = DISKIMAGE_SECTOR_SIZE;
};

}  // namespace dsktool::serve

#endif
