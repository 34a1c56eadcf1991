// Byte ranges of the disk a chain presents, for the disk view's calls.  The
// caller holds the open list, h's lock (exclusive to write) and the chain's.
#ifndef DISKIMAGE_BYTE_ACCESS_H
#define DISKIMAGE_BYTE_ACCESS_H

#include <cstdint>

#include "diskimage/handle.h"

namespace diskimage {

// NONE when [offset, offset + count) lies on the disk, else SECTOR_BEYOND_END.
diskimage_error check_range(const diskimage_handle &h, uint64_t offset, uint64_t count);

// Sectors [first, first + count) through the chain into `out`.
diskimage_error read_sectors_locked(diskimage_handle &h, uint64_t first, uint64_t count,
                                    uint8_t *out);

// `count` bytes at byte `offset`: read into `out`, or written from `src`
// (partial sectors merged).  Return the bytes transferred; when short,
// `rc` says why.
uint64_t read_bytes_locked(diskimage_handle &h, uint8_t *out, uint64_t count, uint64_t offset,
                           diskimage_error &rc);
uint64_t write_bytes_locked(diskimage_handle &h, const uint8_t *src, uint64_t count,
                            uint64_t offset, diskimage_error &rc);

}  // namespace diskimage

#endif
