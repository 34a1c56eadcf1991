// Reading sectors of an open, complete chain as the disk holds them: a
// sector no image of the chain holds is a hole and reads as zeros, whether
// or not the library's own read reports it.
#ifndef DSKTOOL_CHAIN_SECTORS_H
#define DSKTOOL_CHAIN_SECTORS_H

#include <cstdint>

#include "diskimage/diskimage.h"

namespace dsktool {

// Reads `count` sectors from `first` on through `top` into `buffer`.
// Returns DISKIMAGE_ERR_NONE, or the library's code for the first sector
// that is held but cannot be read (*failed_sector says which).
diskimage_error read_chain_sectors(diskimage_handle *top, uint32_t first, uint32_t count,
                                   uint8_t *buffer, uint32_t *failed_sector);

}  // namespace dsktool

#endif
