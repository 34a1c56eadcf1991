/*
 * Recognises image names that are URLs, strips them for display and refuses them as outputs.
 * is_url() leaves the decision to the remote library, and the other functions build on it.
 * shown_name() cleans one name, while hide_url_secrets() finds the URLs inside a longer text and
 * passes each through shown_name().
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

std::string shown_name(const std::string &name) {
  if (!is_url(name)) return name;
  const std::size_t scheme_end = name.find("://");
  if (scheme_end == std::string::npos) return name;
  // The query and fragment go first, so that a '/' or '@' in them is not taken for part of the
  // host or path.
  std::string shown = name.substr(0, name.find_first_of("?#"));
  const std::size_t authority = scheme_end + 3;
  const std::size_t path = shown.find('/', authority);
  const std::size_t at = shown.rfind('@', path == std::string::npos ? shown.size() : path);
  if (at != std::string::npos && at >= authority) shown.erase(authority, at + 1 - authority);
  return shown;
}

std::string hide_url_secrets(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t mark = text.find("://", at);
    if (mark == std::string_view::npos) break;
    // Walks back over the scheme's letters and digits, but not past `at`, since the text before it
    // has already been copied.
    std::size_t begin = mark;
    while (begin > at && std::isalnum(static_cast<unsigned char>(text[begin - 1])) != 0) --begin;
    std::size_t end = text.find_first_of(" \t\n\"'", mark);
    if (end == std::string_view::npos) end = text.size();
    std::size_t url_end = end;
    while (url_end > mark + 3 && std::string_view(":,;)").find(text[url_end - 1]) != std::string_view::npos)
      --url_end;
    out.append(text.substr(at, begin - at));
    const std::string url(text.substr(begin, url_end - begin));
    out.append(is_url(url) ? shown_name(url) : url);
    out.append(text.substr(url_end, end - url_end));
    at = end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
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
  if (reason.rfind(shown, 0) == 0) reason.erase(0, shown.size());
  return reason;
}

}  // namespace dsktool
