// A failed library call on its way to Python: thrown as a C++ exception
// inside the module and turned into a diskimage.Error at the module's edge.
#ifndef DISKIMAGE_PYTHON_LIBRARY_FAILURE_H
#define DISKIMAGE_PYTHON_LIBRARY_FAILURE_H

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace pydiskimage {

struct LibraryFailure : std::exception {
  int code = 0;            // the library's result code
  std::string action;      // what failed, as the tools say it: "cannot open", ...
  std::string filename;    // the file it failed on
  std::string filename2;   // a second file, when two are involved (a wrong parent)
  int os_errno = 0;        // the system's reason, when the failure was an open
  std::string reason;      // the file table's words for the failure (a URL's), else empty
  const char *what() const noexcept override { return "diskimage library failure"; }
};

// Throws the failure.  For DISKIMAGE_ERR_CANNOT_OPEN and CANNOT_CREATE the
// system's reason is that of the calling thread's last failed open, as the
// POSIX file table recorded it; `filename` must name the file that failed.
// For a URL the reason is the remote table's (an HTTP 404 is ENOENT, a 401
// or 403 EACCES) and the names lose their credentials and query.
[[noreturn]] void throw_failure(int code, std::string action, std::string filename,
                                std::string filename2 = {});

// `text` with every URL in it shown without user information, query and
// fragment: the remote table's one redaction (diskimage_remote_redact()).
std::string shown_name(const std::string &text);

// Makes LibraryFailure raise diskimage.Error (built by diskimage._errors).
void register_failure_translator();

}  // namespace pydiskimage

#endif
