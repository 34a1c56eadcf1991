// The codec option text ("zlib[:L]", "libdeflate[:L]") and its limits.
#include <cstring>
#include <string_view>

#include "diskimage/diskimage.h"

// Splits the text at its first colon, matches the name exactly and checks any level against that
// codec's limit; the outputs are written only after every check passes.
extern "C" diskimage_error diskimage_parse_deflate(const char *text, uint32_t *codec,
                                                   int32_t *level) {
  if (text == nullptr || codec == nullptr || level == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  const std::string_view all(text);
  const size_t colon = all.find(':');
  // Without a colon, colon is npos and substr takes the whole text, so a bare name needs no
  // separate case.
  const std::string_view name = all.substr(0, colon);
  uint32_t chosen = 0;
  int32_t top = 0;
  if (name == "zlib") {
    chosen = DISKIMAGE_DEFLATE_ZLIB;
    top = DISKIMAGE_ZLIB_MAX_LEVEL;
  } else if (name == "libdeflate") {
    chosen = DISKIMAGE_DEFLATE_LIBDEFLATE;
    top = DISKIMAGE_LIBDEFLATE_MAX_LEVEL;
  } else {
    return DISKIMAGE_ERR_BAD_ARGUMENT;
  }
  int32_t value = 0;
  if (colon != std::string_view::npos) {
    const std::string_view digits = all.substr(colon + 1);
    // Two digits at most keep value within 99, so the sum below cannot overflow; "zlib:" and
    // "zlib:009" stop here.
    if (digits.empty() || digits.size() > 2) return DISKIMAGE_ERR_BAD_ARGUMENT;
    for (const char c : digits) {
      if (c < '0' || c > '9') return DISKIMAGE_ERR_BAD_ARGUMENT;
      value = value * 10 + (c - '0');
    }
    // A written 0 is refused, since 0 means no level was given; "zlib:12" builds 1, then 12, and
    // fails against 9.
    if (value < 1 || value > top) return DISKIMAGE_ERR_BAD_ARGUMENT;
  }
  *codec = chosen;
  *level = value;
  return DISKIMAGE_ERR_NONE;
}
