/*
 * Reads as much as the library delivers, fills a hole with one sector of zeros, and resumes behind
 * it. If 3 of 8 sectors arrive and the fourth is a hole, reading goes on at first + 4.
 */
#include "chain_sectors.h"

#include <cstring>

#include "chain_holder.h"

namespace dsktool {

diskimage_error read_chain_sectors(diskimage_handle *top, uint32_t first, uint32_t count,
                                   uint8_t *buffer, uint32_t *failed_sector) {
  uint32_t done = 0;
  while (done < count) {
    const uint32_t got = diskimage_read(top, first + done, count - done,
                                        buffer + uint64_t{done} * DISKIMAGE_SECTOR_SIZE);
    done += got;
    if (done == count) break;
    const diskimage_error code = diskimage_last_error();
    const uint32_t sector = first + done;
    if (code != DISKIMAGE_ERR_BAD_ARGUMENT || !sector_is_hole(top, sector)) {
      if (failed_sector != nullptr) *failed_sector = sector;
      // A short read without an error code must still not look like success.
      return code == DISKIMAGE_ERR_NONE ? DISKIMAGE_ERR_READ_FAILED : code;
    }
    std::memset(buffer + uint64_t{done} * DISKIMAGE_SECTOR_SIZE, 0, DISKIMAGE_SECTOR_SIZE);
    ++done;
  }
  return DISKIMAGE_ERR_NONE;
}

}  // namespace dsktool
