/*
 * Two independent checks on an output name, each printing its own refusal and returning true when
 * the output must not be written. Neither changes a file: one compares the output with the inputs,
 * the other examines its type, size and leading bytes. Ending the command is left to the caller.
 */
#include "output_guard.h"

#include <sys/stat.h>

#include "common/same_file.h"
#include "common/stdfile.h"
#include "diskimage/diskimage.h"
#include "error_text.h"

namespace dsktool {

namespace {

// True when `name` begins with the image signature, judged by the header
// decoder (a short file is zero-padded).
bool begins_like_an_image(const std::string &name) {
  diskimage_file *file = stdfile_open(name.c_str(), "rb");
  if (file == nullptr) return false;
  uint8_t bytes[DISKIMAGE_HEADER_SIZE] = {};
  const bool read = stdfile_read(file, 0, sizeof bytes, bytes) > 0;
  stdfile_close(file);
  diskimage_header header{};
  return read && diskimage_decode_header(bytes, &header) == DISKIMAGE_ERR_NONE;
}

}  // namespace

bool output_is_an_input(const std::string &output, const std::vector<std::string> &inputs) {
  for (const std::string &input : inputs) {
    if (same_file(output.c_str(), input.c_str())) {
      print_message("refusing to write " + output + ": it is the input " + input +
                    " (creating it would destroy the data before it is read)");
      return true;
    }
  }
  return false;
}

bool output_would_replace_data(const std::string &output) {
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) return false;
  // A block device counts whatever its st_size, which does not give the device's capacity.
  const bool holds_data = (S_ISREG(st.st_mode) && st.st_size > 0) || S_ISBLK(st.st_mode);
  // A file that cannot be opened or read also counts as not an image, so it is refused.
  if (!holds_data || begins_like_an_image(output)) return false;
  print_message("refusing to replace " + output +
                ": it exists and is not a disk image (give --force to replace it)");
  return true;
}

}  // namespace dsktool
