#include "open_failure.h"

#include <fcntl.h>

#include "common/file_lock.h"
#include "common/unique_fd.h"
#include "error_text.h"
#include "exit_status.h"
#include "subcommand.h"

namespace dsktool {

void exit_open_failure(const std::string &error) {
  if (const std::string &busy = last_open_in_use(); !busy.empty()) {
    print_message("cannot open " + busy + ": the file is in use by another process");
    end_with(exit_in_use);
  }
  print_message(error);
  end_with(exit_cannot_open);
}

bool file_in_use(const std::string &name) {
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CLOEXEC));
  return fd.valid() && lock_file(fd.get(), FileLockKind::exclusive) == FileLockResult::in_use;
}

}  // namespace dsktool
