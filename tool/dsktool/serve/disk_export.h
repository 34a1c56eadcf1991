// An open image chain seen as a disk of bytes: reads and writes at any
// byte offset and length, served through whole-sector library calls, and
// what the chain's block maps say about which parts are stored.
//
// Every call may come from any thread, several at once: the library lets
// reads of one handle run in parallel and gives each write the handle to
// itself.
#ifndef DSKTOOL_SERVE_DISK_EXPORT_H
#define DSKTOOL_SERVE_DISK_EXPORT_H

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/unique_fd.h"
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
  // `files` names the chain's files, IMAGE first, when they are files of
  // this system: block status then compares stored forms straight from
  // them.
  DiskExport(diskimage_handle *image, bool writable, const std::vector<std::string> &files = {});

  // The disk's bytes: cylinders x heads x sectors x 512, whatever the
  // block size.
  uint64_t size() const { return size_; }
  bool writable() const { return writable_; }
  // The image's block in bytes: the transfer size it serves best.
  uint32_t block_bytes() const { return block_bytes_; }

  // Every range below requires offset + length <= size(); callers check.
  //
  // A block held by no image of the chain reads as zeros; when `holes` is
  // given, those runs are appended to it, in order.
  ExportResult read(uint64_t offset, std::span<uint8_t> out,
                    std::vector<Extent> *holes = nullptr);
  // Partial sectors at either end are read, merged and written whole.
  ExportResult write(uint64_t offset, std::span<const uint8_t> data);
  // Makes the range read as zeros.  Blocks that already do are left
  // alone, so zeroing an empty image stores nothing.
  ExportResult write_zeroes(uint64_t offset, uint64_t length);
  // True when the whole range already reads as zeros by the block maps
  // alone: zeroing it needs no write at all.
  bool reads_as_zeroes(uint64_t offset, uint64_t length);
  // The allocation states from `offset` on, neighbours with the same state
  // merged: at most `max_extents` runs, together at most `length` bytes.
  std::vector<Extent> allocation(uint64_t offset, uint64_t length, size_t max_extents);
  // The runs of the range that no image holds, in order.
  std::vector<Extent> holes(uint64_t offset, uint64_t length);
  // Reads the range (up to a bound) so that later reads find it cached.
  ExportResult cache(uint64_t offset, uint64_t length);
  // Commits everything written so far to storage; true on success.
  bool flush();

 private:
  // The state of the run that starts at `sector`, and the sector after it;
  // whether a stored block is the zero block's form is looked at only when
  // `tell_zero`.
  struct Run {
    bool hole = false;
    bool zero = false;
    uint64_t end = 0;
  };
  // Stored bytes of one image's file read ahead by a call that looks at
  // many blocks in turn: the short stored forms of a run of zero blocks lie
  // side by side in the file, so one read covers thousands of them.
  struct FormWindow {
    size_t level = SIZE_MAX;
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
  };
  Run run_at(uint64_t sector, bool tell_zero, FormWindow *window = nullptr);
  bool stored_as_zeroes(size_t level, uint32_t block, uint64_t offset, uint32_t length,
                        FormWindow *window);
  // The stored form at [offset, offset + length) of image `level`'s file,
  // through `window` when given; empty when it cannot be read.
  std::span<const uint8_t> stored_bytes(size_t level, uint64_t offset, uint32_t length,
                                        FormWindow *window, std::vector<uint8_t> &own);
  ExportResult read_sectors(uint32_t first, uint32_t count, uint8_t *out,
                            std::vector<Extent> *holes);
  ExportResult write_sectors(uint32_t first, uint32_t count, const uint8_t *data);
  ExportResult merge_sector(uint32_t sector, uint32_t at, std::span<const uint8_t> part);
  ExportResult write_bytes(uint64_t offset, std::span<const uint8_t> data);

  diskimage_handle *image_;
  bool writable_;
  uint64_t size_ = 0;
  uint32_t block_bytes_ = DISKIMAGE_SECTOR_SIZE;
  bool complete_ = false;  // the farthest image declares no parent
  std::vector<diskimage_handle *> chain_;  // image_ first, then its parents
  std::vector<uint8_t> zero_block_;        // one block of zeros, for write_zeroes

  std::mutex partial_sectors_;  // see merge_sector()
  // Stored forms known to be (or not to be) an all-zero block, by image,
  // offset and length; forgotten on every write.
  std::mutex zero_forms_mutex_;
  std::map<std::tuple<diskimage_handle *, uint64_t, uint32_t>, bool> zero_forms_;
  std::vector<std::vector<std::vector<uint8_t>>> known_zero_forms_;  // per image
  std::vector<UniqueFd> files_;                                      // per image
};

}  // namespace dsktool::serve

#endif
