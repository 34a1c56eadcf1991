// Figures about one image file, gathered through the library's inspection
// operations: which blocks the file holds, how they are stored, and how
// much of the file no block uses.
#ifndef DSKTOOL_IMAGE_STATS_H
#define DSKTOOL_IMAGE_STATS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "diskimage/diskimage.h"

namespace dsktool {

struct ImageStats {
  uint32_t total_blocks = 0;
  uint32_t present = 0;     // blocks this file holds
  uint32_t absent = 0;      // blocks left to the parent chain or never stored
  uint32_t raw = 0;         // held blocks stored uncompressed
  uint32_t compressed = 0;  // held blocks stored as deflate streams
  uint64_t stored_bytes = 0;  // sum of the stored lengths
  uint64_t data_start = 0;    // first byte after the cookie
  uint64_t end_of_data = 0;   // end of the cookie or of the farthest block
  uint64_t dead_bytes = 0;    // bytes in [data_start, end_of_data) no block uses
  uint64_t raw_bytes = 0;     // cylinders x heads x sectors x 512
  uint32_t own_tail = 0;      // first block from which this file holds none
};

// Gathers the figures of an open image's own file (not its parents').
ImageStats gather_stats(diskimage_handle *handle);

// Bytes of [begin, end) that none of the (offset, length) extents covers.
uint64_t uncovered_bytes(std::vector<std::pair<uint64_t, uint64_t>> extents, uint64_t begin,
                         uint64_t end);

// Lower-case hexadecimal of a 16-byte digest.
std::string digest_hex(const uint8_t digest[16]);

// True when all 16 bytes are zero.
bool digest_is_zero(const uint8_t digest[16]);

// Sectors of the drive geometry (cylinders x heads x sectors), 64-bit.
uint64_t geometry_sectors(const diskimage_header &header);

}  // namespace dsktool

#endif
