// The file operations the Python package installs in the library: plain
// descriptors with positioned reads and writes, safe for concurrent calls on
// one file from many threads (no shared position, no read-ahead state),
// holding the tools' image locks.
#ifndef DISKIMAGE_PYTHON_POSIX_FILE_H
#define DISKIMAGE_PYTHON_POSIX_FILE_H

#include <string>

#include "diskimage/diskimage.h"

namespace pydiskimage {

// The table to pass to diskimage_set_file_interface().
extern const diskimage_file_interface posix_file_interface;

// Why the calling thread's most recent failed open failed: the system's
// errno and the name it was given.  The library reports only "cannot open";
// these let the package raise FileNotFoundError or PermissionError and name
// the right file of several.  EBUSY: the file is in use (its image lock is
// held by another open).
struct OpenFailure {
  int os_errno = 0;
  std::string name;
};
OpenFailure last_open_failure();
void clear_open_failure();

}  // namespace pydiskimage

#endif
