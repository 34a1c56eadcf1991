// The absent tail of an image chain: the blocks at the end of the disk that
// no image of the chain holds (left by packing a source shorter than the
// geometry).  The library reads them as zeros; extract and flatten stop
// before them.
#ifndef DSKTOOL_CHAIN_TAIL_H
#define DSKTOOL_CHAIN_TAIL_H

#include <cstdint>

#include "diskimage/diskimage.h"

namespace dsktool {

// The first block of `image` (in its own block size) from which no image of
// its chain holds any sector; the total block count when the last block is
// held somewhere.
uint32_t absent_tail_block(diskimage_handle *image);

}  // namespace dsktool

#endif
