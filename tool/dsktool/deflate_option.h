// The value of pack's --deflate option.
#ifndef DSKTOOL_DEFLATE_OPTION_H
#define DSKTOOL_DEFLATE_OPTION_H

#include <cstdint>
#include <string>

namespace dsktool {

// "zlib" or "libdeflate", optionally ":LEVEL" (zlib 1 to 9, libdeflate 1
// to 12): sets the library's codec (DISKIMAGE_DEFLATE_*) and level (0 for
// the codec's default) and returns true; false for any other text.
bool parse_deflate(const std::string &text, uint32_t &codec, int32_t &level);

}  // namespace dsktool

#endif
