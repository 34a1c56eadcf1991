#include "deflate_option.h"

#include "diskimage/diskimage.h"

namespace dsktool {

bool parse_deflate(const std::string &text, uint32_t &codec, int32_t &level) {
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  if (name == "zlib")
    codec = DISKIMAGE_DEFLATE_ZLIB;
  else if (name == "libdeflate")
    codec = DISKIMAGE_DEFLATE_LIBDEFLATE;
  else
    return false;
  level = 0;
  if (colon == std::string::npos) return true;
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  level = std::stoi(digits);
  return level >= 1 && level <= (codec == DISKIMAGE_DEFLATE_ZLIB ? 9 : 12);
}

CLI::Option *add_deflate_option(CLI::App *command, std::string &value, const std::string &description) {
  return command->add_option("--deflate", value, description)->check([](const std::string &text) {
    uint32_t codec = 0;
    int32_t level = 0;
    return parse_deflate(text, codec, level)
               ? std::string()
               : "expected zlib, zlib:1 to zlib:9, libdeflate or libdeflate:1 to libdeflate:12";
  });
}

}  // namespace dsktool
