/*
 * Turns library codes and errno values into sentences and writes them to standard error. The
 * format functions only build text, so callers can store a message or add to it; the print
 * functions pass such text on to print_message(), the single place that writes. One mutex guards
 * both the prefix and the output, so lines from different threads do not mix.
 */
#include "error_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "progress_bar.h"
#include "remote_names.h"

namespace dsktool {

namespace {

std::mutex &report_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to shared state: hold report_mutex() while using it.
std::string &report_prefix() {
  static std::string prefix = "dsktool";
  return prefix;
}

// strerror_r comes in two forms; both end up as text here.
[[maybe_unused]] const char *strerror_text(int result, const char *buffer) {
  // On failure the buffer may hold no usable text, so a fixed phrase replaces it.
  return result == 0 ? buffer : "unknown system error";
}
// This form may return a string of its own and leave the buffer untouched, so only the returned
// pointer counts.
[[maybe_unused]] const char *strerror_text(const char *result, const char *) { return result; }

}  // namespace

std::string_view error_reason(int code) { return diskimage_error_text(code); }

std::string system_reason(int errnum) {
  char buffer[256] = {};
  // The return type of strerror_r picks the overload at compile time; the other one stays unused.
  std::string text = strerror_text(strerror_r(errnum, buffer, sizeof buffer), buffer);
  // "No space left on device" reads as part of a sentence in lower case;
  // words in capitals ("I/O") stay as they are.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string open_errno_reason(int errnum) {
  std::string words;
  switch (errnum) {
    case ENOENT: words = "no such file"; break;
    case EACCES:
    case EPERM: words = "permission denied"; break;
    case EROFS: words = "read-only file system"; break;
    // Returns at once, so this reason carries no errno suffix.
    case EISDIR: return std::string(directory_reason());
    default: words = system_reason(errnum); break;
  }
  return words.append(" (errno ").append(std::to_string(errnum)).append(")");
}

std::string_view directory_reason() { return "it is a directory, not an image"; }
std::string_view source_directory_reason() { return "it is a directory, not a raw disk dump"; }

// Holders 12 (command "dsktool") and 34 (command unknown) give "the file is in use by processes 12
// (dsktool), 34".
std::string in_use_reason(const std::vector<LockHolder> &holders) {
  if (holders.empty()) return "the file is in use by another process";
  std::string text = holders.size() == 1 ? "the file is in use by process " : "the file is in use by processes ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(holders[i].pid);
    if (!holders[i].command.empty()) text.append(" (").append(holders[i].command).append(")");
  }
  return text;
}

std::string library_detail(int code) {
  // The detail belongs to the thread's latest error. When the codes differ it describes some other
  // failure, so nothing is returned and format_error() falls back on the code's own words.
  if (code == DISKIMAGE_ERR_NONE || code != diskimage_last_error()) return {};
  return diskimage_last_error_detail();
}

std::string format_error(std::string_view action, std::string_view file, int code) {
  return format_error(action, file, code, library_detail(code));
}

std::string format_error(std::string_view action, std::string_view file, int code,
                         std::string_view detail) {
  const std::string shown = shown_name(std::string(file)) + ": ";
  // For file "a.img" the detail "a.img: bad header" is cut to "bad header", so the name is not
  // shown twice. The comparison uses the shown form of the name, which for a URL can differ from
  // `file`.
  if (detail.substr(0, shown.size()) == shown) detail.remove_prefix(shown.size());
  std::string text;
  text.append(action).append(" ").append(file).append(": ");
  text.append(detail.empty() ? error_reason(code) : detail);
  text.append(" (code ").append(std::to_string(code)).append(")");
  return text;
}

std::string format_system_error(std::string_view action, std::string_view file, int errnum) {
  std::string text;
  text.append(action).append(" ").append(file).append(": ").append(system_reason(errnum));
  text.append(" (errno ").append(std::to_string(errnum)).append(")");
  return text;
}

// The lock covers erasing the progress bar as well as writing, and the line goes out in one
// fwrite. URL secrets are hidden here, so callers may pass text with full names. The mutex is not
// recursive: nothing called under it may print a message.
void print_message(std::string_view message) {
  std::lock_guard<std::mutex> lock(report_mutex());
  clear_progress_line();
  std::string line = report_prefix();
  line.append(": ").append(hide_url_secrets(message)).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void print_warning(std::string_view message) {
  print_message(std::string("warning: ").append(message));
}

void print_error(std::string_view action, std::string_view file, int code) {
  print_message(format_error(action, file, code));
}

void print_system_error(std::string_view action, std::string_view file, int errnum) {
  print_message(format_system_error(action, file, errnum));
}

void set_report_prefix(std::string_view prefix) {
  std::lock_guard<std::mutex> lock(report_mutex());
  report_prefix() = prefix;
}

}  // namespace dsktool
