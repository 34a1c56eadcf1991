/*
 * Rounds bytes up to sectors and sectors up to cylinders, first with the small head count and
 * again with the large one if that takes too many cylinders.
 */
#include "size_geometry.h"

namespace dsktool {

std::optional<Geometry> geometry_for_size(uint64_t bytes) {
  constexpr uint64_t sector_bytes = 512;
  constexpr uint32_t small_heads = 16;
  constexpr uint32_t large_heads = 255;
  constexpr uint32_t track_sectors = 63;
  constexpr uint64_t small_limit_cylinders = 16383;
  if (bytes == 0) return std::nullopt;
  const uint64_t sectors = (bytes + sector_bytes - 1) / sector_bytes;
  uint32_t heads = small_heads;
  uint64_t cylinders = (sectors + heads * track_sectors - 1) / (heads * track_sectors);
  // The small form ends at 16383 * 16 * 63 = 16514064 sectors; one sector more gives 1028
  // cylinders of 255 * 63.
  if (cylinders > small_limit_cylinders) {
    heads = large_heads;
    cylinders = (sectors + heads * track_sectors - 1) / (heads * track_sectors);
  }
  // The format counts sectors (plus a block's worth) in 32 bits.
  if (cylinders * heads * track_sectors + 2047 > UINT32_MAX) return std::nullopt;
  return Geometry{static_cast<uint32_t>(cylinders), heads, track_sectors};
}

}  // namespace dsktool
