#include "output_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/same_file.h"
#include "error_text.h"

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

void remove_failed_output(const std::string &output) {
  struct stat st {};
  if (::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(output.c_str());
}

}  // namespace dsktool
