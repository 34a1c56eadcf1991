#include "header_edit.h"

#include "common/file_lock.h"
#include "error_text.h"
#include "exit_status.h"

namespace dsktool {

bool edit_header(const std::string &name, const diskimage_header_update &update, int &status) {
  const diskimage_error rc = diskimage_update_header(name.c_str(), &update);
  if (rc == DISKIMAGE_ERR_NONE) return true;
  if (rc == DISKIMAGE_ERR_CANNOT_OPEN && !last_open_in_use().empty()) {
    print_message("cannot open " + name + ": the file is in use by another process");
    status = exit_in_use;
    return false;
  }
  const bool unopenable = rc == DISKIMAGE_ERR_CANNOT_OPEN || rc == DISKIMAGE_ERR_NOT_AN_IMAGE ||
                          rc == DISKIMAGE_ERR_READ_FAILED;
  print_error(unopenable ? "cannot open" : "cannot update", name, rc);
  status = unopenable ? exit_cannot_open : exit_failed;
  return false;
}

}  // namespace dsktool
