// Words for the library's result codes, and the one message format dsktool
// uses for every failure: "<action> <file>: <reason> (code N)".
#ifndef DSKTOOL_ERROR_TEXT_H
#define DSKTOOL_ERROR_TEXT_H

#include <string>
#include <string_view>

#include "diskimage/diskimage.h"

namespace dsktool {

// The reason in words, lower case, without a final full stop.  Unknown
// numbers get a generic text.
std::string_view error_reason(int code);

// "cannot open parent.img: the image's parent digest does not match (code 12)"
// for action "cannot open", file "parent.img" and code 12.
std::string format_error(std::string_view action, std::string_view file, int code);

// Prints format_error(...) and a newline on standard error.
void print_error(std::string_view action, std::string_view file, int code);

// Prints "dsktool: <message>" and a newline on standard error.
void print_message(std::string_view message);

}  // namespace dsktool

#endif
