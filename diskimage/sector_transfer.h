// What sector reads and writes check of every transfer.
#ifndef DISKIMAGE_SECTOR_TRANSFER_H
#define DISKIMAGE_SECTOR_TRANSFER_H

#include <cstdint>

#include "diskimage/diskimage.h"

namespace diskimage {

// Sector k of a transfer from `first`: the transfer needs a buffer, and
// sector numbers do not wrap past 2^32 - 1.
inline diskimage_error check_transfer(const void *buffer, uint32_t first, uint32_t k) {
  if (buffer == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (first + k < first) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage

#endif
