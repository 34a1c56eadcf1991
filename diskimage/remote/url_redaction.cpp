// URLs in texts shown without their secrets (see url_redaction.h).
#include "diskimage/remote/url_redaction.h"

#include <cctype>

namespace diskimage_remote {
namespace {

// Strips user information, query and fragment from URLs. redact_urls finds each "://", widens it
// to a whole URL using the two character tests, and has display_url rebuild that stretch while the
// text between is copied unchanged.
bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool ends_url(char c) {
  return c == ' ' || c == '"' || c == '\'' || c == '`' || std::iscntrl(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string display_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  const size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view host = url.substr(authority, authority_end - authority);
  // The last '@' counts, so a password containing one is dropped whole: "u:p@q@host" shows "host".
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view rest = url.substr(authority_end);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string shown(url.substr(0, authority));
  shown += host;
  shown += rest;
  return shown;
}

std::string redact_urls(std::string_view text) {
  std::string out;
  size_t at = 0;  // text before `at` is in `out`
  size_t search = 0;
  for (;;) {
    const size_t mark = text.find("://", search);
    if (mark == std::string_view::npos) break;
    size_t begin = mark;
    while (begin > at && scheme_char(text[begin - 1])) --begin;
    // The scheme starts with a letter; digits, '+', '-' and '.' before it
    // belong to the text ("see:https://..." keeps "see:").
    while (begin < mark && std::isalpha(static_cast<unsigned char>(text[begin])) == 0) ++begin;
    if (begin == mark) {  // "://" with no scheme: not a URL
      // The text stays uncopied, since `at` does not move; a later append picks it up.
      search = mark + 3;
      continue;
    }
    size_t end = mark + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    size_t url_end = end;
    while (url_end > mark + 3 && std::string_view(":,;)").find(text[url_end - 1]) != std::string_view::npos)
      --url_end;
    out.append(text.substr(at, begin - at));
    out.append(display_url(text.substr(begin, url_end - begin)));
    at = url_end;
    // Searching resumes after the whole run, while `at` stops before the trimmed punctuation so
    // that it is still copied.
    search = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace diskimage_remote
