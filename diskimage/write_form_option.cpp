// The write form option text ("auto", "level", "fast").
#include <string_view>

#include "diskimage/diskimage.h"

extern "C" diskimage_error diskimage_parse_write_form(const char *text, uint32_t *form) {
  if (text == nullptr || form == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  // Null is ruled out first because building the view reads the text up to its terminator.
  const std::string_view name(text);
  // Matching is exact and case-sensitive; unknown text leaves *form as it was.
  if (name == "level") *form = DISKIMAGE_WRITE_FORM_LEVEL;
  else if (name == "fast") *form = DISKIMAGE_WRITE_FORM_FAST;
  else if (name == "auto") *form = DISKIMAGE_WRITE_FORM_AUTO;
  else return DISKIMAGE_ERR_BAD_ARGUMENT;
  return DISKIMAGE_ERR_NONE;
}
