// The one reporter of dsktool: every message a subcommand (serve and mount
// included) shows the user goes through these functions, on standard error,
// one whole line at a time, from any thread.
//
// A failure names the file, the reason in words and the code:
//   dsktool: cannot open parent.img: the image's parent digest does not match (code 12)
//   dsktool: cannot write out.raw: no space left on device (errno 28)
// Library result codes are put in words by error_reason(), system errors
// (errno values) by system_reason(); nothing else maps either.
#ifndef DSKTOOL_ERROR_TEXT_H
#define DSKTOOL_ERROR_TEXT_H

#include <string>
#include <string_view>
#include <vector>

#include "common/lock_holders.h"

#include "diskimage/diskimage.h"

namespace dsktool {

// A library result code in words, lower case, without a final full stop:
// the library's own table (diskimage_error_text()).  Unknown numbers get a
// generic text.
std::string_view error_reason(int code);

// An errno value in words, lower case, without a final full stop.
std::string system_reason(int errnum);

// Why the system refused to open a file, in words and with the errno
// value: "no such file (errno 2)", "permission denied (errno 13)",
// "read-only file system (errno 30)"; other values as system_reason().
std::string open_errno_reason(int errnum);

// The reason given for a directory named as an image, and as the raw
// source of a pack.
std::string_view directory_reason();
std::string_view source_directory_reason();

// "the file is in use by process 1234 (dsktool)" (more processes are
// listed with commas), or "the file is in use by another process" when no
// holder can be seen.
std::string in_use_reason(const std::vector<LockHolder> &holders);

// The calling thread's diskimage_last_error_detail() when `code` is its
// last error, else "": the file table's own words for the failure
// ("http://host/disk.img: HTTP 500 Internal Server Error after 6 attempts").
std::string library_detail(int code);

// "cannot open parent.img: the image's parent digest does not match (code 12)"
// for action "cannot open", file "parent.img" and library code 12.  With a
// detail (by default library_detail(code)) the detail stands in for the
// code's words, without a leading "FILE: " that names `file` again:
// "cannot read http://host/disk.img: HTTP 500 Internal Server Error after
// 6 attempts (code 9)".  A failure that happened on another thread passes
// the detail that thread saw.
std::string format_error(std::string_view action, std::string_view file, int code);
std::string format_error(std::string_view action, std::string_view file, int code,
                         std::string_view detail);

// "cannot write out.raw: no space left on device (errno 28)".
std::string format_system_error(std::string_view action, std::string_view file, int errnum);

// "<prefix>: <message>" and a newline on standard error.  The prefix is
// "dsktool" unless set_report_prefix() changed it.  A progress bar on the
// terminal is erased first (see progress_bar.h).
void print_message(std::string_view message);
// print_message("warning: " + message).
void print_warning(std::string_view message);
// print_message(format_error(...)).
void print_error(std::string_view action, std::string_view file, int code);
// print_message(format_system_error(...)).
void print_system_error(std::string_view action, std::string_view file, int errnum);

// Changes the prefix of every later message ("dsktool serve").
void set_report_prefix(std::string_view prefix);

}  // namespace dsktool

#endif
