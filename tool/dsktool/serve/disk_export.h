// An open image seen as a disk of bytes: reads and writes at any byte
// offset and length, served through whole-sector library calls.
#ifndef DSKTOOL_SERVE_DISK_EXPORT_H
#define DSKTOOL_SERVE_DISK_EXPORT_H

#include <cstdint>
#include <span>

#include "diskimage/diskimage.h"

// The outcome of a transfer: NONE, or the library's code for the sector
// that failed.
struct ExportResult {
  diskimage_error code = DISKIMAGE_ERR_NONE;
  uint32_t sector = 0;  // the sector that failed, when code is not NONE
  explicit operator bool() const { return code == DISKIMAGE_ERR_NONE; }
};

class DiskExport {
 public:
  // `image` stays owned by the caller and must outlive the export.
  DiskExport(diskimage_handle *image, bool writable);

  // The disk's bytes: cylinders x heads x sectors x 512, whatever the
  // block size.
  uint64_t size() const { return size_; }
  bool writable() const { return writable_; }
  // The image's block in bytes: the transfer size it serves best.
  uint32_t block_bytes() const { return block_bytes_; }

  // Both require offset + length <= size(); callers check the range.
  // A block held by no image of a complete chain reads as zeros.
  ExportResult read(uint64_t offset, std::span<uint8_t> out);
  // Partial sectors at either end are read, merged and written whole.
  ExportResult write(uint64_t offset, std::span<const uint8_t> data);
  // Commits everything written so far to storage; true on success.
  bool flush();

 private:
  ExportResult read_sectors(uint32_t first, uint32_t count, uint8_t *out);
  ExportResult write_sectors(uint32_t first, uint32_t count, const uint8_t *data);
  ExportResult merge_sector(uint32_t sector, uint32_t at, std::span<const uint8_t> part);

  diskimage_handle *image_;
  bool writable_;
  uint64_t size_ = 0;
  uint32_t block_bytes_ = DISKIMAGE_SECTOR_SIZE;
};

#endif
