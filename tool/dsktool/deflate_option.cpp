#include "deflate_option.h"

#include <CLI/CLI.hpp>

#include "diskimage/diskimage.h"

namespace dsktool {

bool parse_deflate(const std::string &text, uint32_t &codec, int32_t &level) {
  return diskimage_parse_deflate(text.c_str(), &codec, &level) == DISKIMAGE_ERR_NONE;
}

CLI::Option *add_deflate_option(CLI::App *command, std::string &value, const std::string &description) {
  return command->add_option("--deflate", value, description)->check([](const std::string &text) {
    uint32_t codec = 0;
    int32_t level = 0;
    return parse_deflate(text, codec, level) ? std::string() : DISKIMAGE_DEFLATE_OPTION_TEXT;
  });
}

}  // namespace dsktool
