// The --deflate option of the commands that write blocks (pack, serve,
// mount), parsed by the library (diskimage_parse_deflate()).
#ifndef DSKTOOL_DEFLATE_OPTION_H
#define DSKTOOL_DEFLATE_OPTION_H

#include <cstdint>
#include <string>

#include "cli_fwd.h"

namespace dsktool {

// "zlib" or "libdeflate", optionally ":LEVEL" (zlib 1 to 9, libdeflate 1
// to 12): sets the library's codec (DISKIMAGE_DEFLATE_*) and level (0 for
// the codec's default) and returns true; false for any other text (which
// leaves both unchanged).
bool parse_deflate(const std::string &text, uint32_t &codec, int32_t &level);

// Adds --deflate to `command`, storing its text in `value` and refusing
// (as a usage error) any text parse_deflate() does not take.
CLI::Option *add_deflate_option(CLI::App *command, std::string &value, const std::string &description);

}  // namespace dsktool

#endif
