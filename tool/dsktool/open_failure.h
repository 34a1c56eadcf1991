// Why an input could not be opened, and ending a command for it with the
// status the reason calls for: an image locked by another process is "in
// use" (exit_in_use), anything else cannot be opened (exit_cannot_open).
//
// The library says only that a file cannot be opened (or that a read was
// short, for a directory); the system is asked why afterwards, so that the
// message says it: "no such file", "permission denied", "read-only file
// system", "it is a directory, not an image", "the file is in use by
// process N (dsktool)".
#ifndef DSKTOOL_OPEN_FAILURE_H
#define DSKTOOL_OPEN_FAILURE_H

#include <string>

namespace dsktool {

// The cause of a failed open of `name` (for writing when `writable`), in
// words, or empty when the system finds nothing wrong with opening it (the
// library's own reason then stands).  An open the last stdfile_open() saw
// refused by another process's lock is "in use".
std::string open_cause(const std::string &name, bool writable);

// "the file is in use by process N (COMMAND)" for the processes holding an
// image lock on `name`, or "the file is in use by another process" when
// none can be seen.
std::string in_use_text(const std::string &name);

// "cannot open SUBJECT: CAUSE" when the system names a cause, otherwise
// format_error("cannot open", subject, code).  `subject` is how the file is
// named in the message ("base.img", "parent base.img of child.img").
std::string open_failure_text(const std::string &subject, const std::string &name, bool writable,
                              int code);

// Prints `error` and ends the command: exit_in_use when the last open was
// refused by another process's lock, exit_cannot_open otherwise.
[[noreturn]] void exit_open_failure(const std::string &error);

// True when another process (or another open in this one) holds a lock on
// the existing file `name` that a writer would conflict with.
bool file_in_use(const std::string &name);

}  // namespace dsktool

#endif
