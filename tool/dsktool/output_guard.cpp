/*
 * Each check here prints its reason and returns true to refuse an output, or returns false in
 * silence, leaving the caller to stop the command.
 */
#include "output_guard.h"

#include <sys/stat.h>

#include "common/image_signature.h"
#include "common/same_file.h"
#include "error_text.h"
#include "open_failure.h"

namespace dsktool {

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
  // A block device reports a size of 0 whatever it holds, so its type alone counts as data; a
  // regular file of 0 bytes does not.
  const bool holds_data = (S_ISREG(st.st_mode) && st.st_size > 0) || S_ISBLK(st.st_mode);
  // Testing holds_data first lets a FIFO or character device through without looking for a
  // signature in it.
  if (!holds_data || begins_like_an_image(output)) return false;
  print_message("refusing to replace " + output +
                ": it exists and is not a disk image (give --force to replace it)");
  return true;
}

bool output_is_an_image(const std::string &output) {
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !begins_like_an_image(output)) return false;
  print_message("refusing to replace " + output +
                ": it is a disk image, and extract writes raw data (give --force to replace it)");
  return true;
}

bool output_in_use(const std::string &output) {
  // An output that cannot be opened for writing, such as a missing one, counts as not in use.
  if (!file_in_use(output)) return false;
  print_message("cannot create " + output + ": " + in_use_text(output));
  return true;
}

}  // namespace dsktool
