// A drive geometry for a disk given only by its size in bytes.
#ifndef DSKTOOL_SIZE_GEOMETRY_H
#define DSKTOOL_SIZE_GEOMETRY_H

#include <cstdint>
#include <optional>

namespace dsktool {

struct Geometry {
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
};

// The usual translation: 16 heads x 63 sectors per track while that needs
// at most 16383 cylinders, 255 x 63 beyond, with enough cylinders to hold
// `bytes` (rounded up to whole cylinders).  Nothing for 0 bytes or a size
// whose sector count does not fit the format's 32-bit arithmetic.
std::optional<Geometry> geometry_for_size(uint64_t bytes);

}  // namespace dsktool

#endif
