/*
 * Tells URLs from other names and builds the messages about them. The remote table decides both
 * what a URL is and how it is redacted, and the names quoted here pass through hide_url_secrets().
 * Output names are checked one by one, and the first URL ends the command.
 */
#include "remote_names.h"

#include <algorithm>
#include <cctype>

#include "diskimage/remote/diskimage_remote.h"
#include "error_text.h"
#include "exit_status.h"
#include "subcommand.h"

namespace dsktool {

bool is_url(const std::string &name) { return diskimage_remote_is_url(name.c_str()) != 0; }

std::string shown_name(const std::string &name) { return hide_url_secrets(name); }

std::string hide_url_secrets(std::string_view text) {
  const std::string input(text);
  // The first call has no buffer and only measures; the second fills the string, the extra byte
  // being its terminator.
  std::string shown(diskimage_remote_redact(input.c_str(), nullptr, 0), '\0');
  diskimage_remote_redact(input.c_str(), shown.data(), shown.size() + 1);
  return shown;
}

std::string unknown_url_scheme(const std::string &name) {
  const std::size_t mark = name.find("://");
  if (mark == std::string::npos || mark == 0 || is_url(name)) return {};
  if (std::isalpha(static_cast<unsigned char>(name[0])) == 0) return {};
  for (std::size_t i = 1; i < mark; ++i) {
    const char c = name[i];
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return {};
  }
  return name.substr(0, mark);
}

std::string url_write_refusal(const std::string &name, std::string_view hint) {
  std::string text = "cannot write to a URL: " + shown_name(name) + " (images named by URL are read only";
  text.append(hint).append(")");
  return text;
}

void refuse_url_output(const std::string &name, std::string_view hint) {
  if (!is_url(name)) return;
  print_message(url_write_refusal(name, hint));
  end_with(exit_failed);
}

void refuse_url_outputs(const std::vector<std::string> &names, std::string_view hint) {
  for (const std::string &name : names) refuse_url_output(name, hint);
}

std::string remote_open_reason(const std::string &name) {
  std::string reason = diskimage_remote_last_error();
  const std::string shown = shown_name(name) + ": ";
  // rfind() from position 0 matches at the start only, so a URL later in the reason stays.
  if (reason.rfind(shown, 0) == 0) reason.erase(0, shown.size());
  return reason;
}

}  // namespace dsktool
