/*
 * Applies a header update through the library and sorts a failure into a message and exit status.
 */
#include "header_edit.h"

#include "common/file_lock.h"
#include "error_text.h"
#include "open_failure.h"
#include "exit_status.h"

namespace dsktool {

bool edit_header(const std::string &name, const diskimage_header_update &update, int &status) {
  const diskimage_error rc = diskimage_update_header(name.c_str(), &update);
  if (rc == DISKIMAGE_ERR_NONE) return true;
  const bool unopenable = rc == DISKIMAGE_ERR_CANNOT_OPEN || rc == DISKIMAGE_ERR_NOT_AN_IMAGE ||
                          rc == DISKIMAGE_ERR_READ_FAILED;
  if (!unopenable) {
    print_error("cannot update", name, rc);
    status = exit_failed;
    return false;
  }
  print_message(open_failure_text(name, name, true, rc));
  // A file held by another process also arrives under one of the three codes above, so the
  // recorded holders decide.
  status = last_open_in_use().empty() ? exit_cannot_open : exit_in_use;
  return false;
}

}  // namespace dsktool
