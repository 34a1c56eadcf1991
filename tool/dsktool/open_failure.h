// Ending a command whose input could not be opened, with the status the
// reason calls for: an image locked by another process is "in use"
// (exit_in_use), anything else cannot be opened (exit_cannot_open).
#ifndef DSKTOOL_OPEN_FAILURE_H
#define DSKTOOL_OPEN_FAILURE_H

#include <string>

namespace dsktool {

// Prints "cannot open F: the file is in use by another process" when the
// last open was refused by another process's lock, otherwise `error`, and
// ends the command.
[[noreturn]] void exit_open_failure(const std::string &error);

// True when another process (or another open in this one) holds a lock on
// the existing file `name` that a writer would conflict with.
bool file_in_use(const std::string &name);

}  // namespace dsktool

#endif
