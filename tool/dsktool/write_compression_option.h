// The --write-compression option of the commands that serve writes (serve,
// mount): in which form the image's writes store their blocks
// (diskimage_set_write_form()).
#ifndef DSKTOOL_WRITE_COMPRESSION_OPTION_H
#define DSKTOOL_WRITE_COMPRESSION_OPTION_H

#include <cstdint>
#include <string>

#include "cli_fwd.h"
#include "diskimage/diskimage.h"

namespace dsktool {

// The option's value when not given.
inline constexpr const char *kWriteCompressionDefault = DISKIMAGE_SERVE_WRITE_FORM;

// "auto", "level" or "fast": sets the library's form (DISKIMAGE_WRITE_FORM_*)
// and returns true; false for any other text (form unchanged).
bool parse_write_compression(const std::string &text, uint32_t &form);

// Adds --write-compression to `command`, storing its text in `value` and
// refusing (as a usage error) any other text.
CLI::Option *add_write_compression_option(CLI::App *command, std::string &value);

}  // namespace dsktool

#endif
