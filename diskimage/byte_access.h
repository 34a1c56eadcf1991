// Byte ranges of the disk a chain presents, for the disk view's calls.  The
// caller holds the open list, and to read h's lock and the chain's shared;
// to write h's store_mutex alone (view_call.h).
#ifndef DISKIMAGE_BYTE_ACCESS_H
#define DISKIMAGE_BYTE_ACCESS_H

#include <cstdint>

#include "diskimage/chain_read.h"
#include "diskimage/handle.h"

namespace diskimage {

// NONE when [offset, offset + count) lies on the disk, else SECTOR_BEYOND_END.
diskimage_error check_range(const diskimage_handle &h, uint64_t offset, uint64_t count);

// As check_range(), and WRITE_FAILED for a handle opened read-only: the
// refusals of a write before it touches anything.
diskimage_error check_write(const diskimage_handle &h, uint64_t offset, uint64_t count);

// The extents a read gathers as it walks the chain, neighbours of one
// state merged; past `max` the last one takes the rest as data (flags 0).
struct extent_sink {
  diskimage_extent *extents = nullptr;
  uint32_t max = 0;
  uint32_t count = 0;
  void add(uint64_t offset, uint64_t length, const run_source &source);
};

// Sectors [first, first + count) through the chain into `out`, their runs
// into `sink` when given.
diskimage_error read_sectors_locked(diskimage_handle &h, uint64_t first, uint64_t count,
                                    uint8_t *out, extent_sink *sink = nullptr);

// `count` bytes at byte `offset`: read into `out`, or written from `src`
// (partial sectors merged).  Return the bytes transferred; when short,
// `rc` says why.  A write may come with stored forms made beforehand of
// the blocks its whole sectors cover whole (whole_block_forms.h).
uint64_t read_bytes_locked(diskimage_handle &h, uint8_t *out, uint64_t count, uint64_t offset,
                           diskimage_error &rc, extent_sink *sink = nullptr);
uint64_t write_bytes_locked(diskimage_handle &h, const uint8_t *src, uint64_t count,
                            uint64_t offset, diskimage_error &rc,
                            const whole_block_forms *early = nullptr);

}  // namespace diskimage

#endif
