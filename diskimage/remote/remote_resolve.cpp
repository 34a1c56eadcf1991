// Remote names to request recipes: the dispatch by scheme, and the shape of
// a URL in messages.
#include "diskimage/remote/remote_request.h"

#include <cctype>

namespace diskimage_remote {

// Sorts a remote name by its scheme, in any letter case, and hands it to the http or the s3
// resolver, which fills the request. The string returned carries a message when the name is
// refused, and a name of another scheme is refused without touching the request. display_url
// shapes names for such messages: from a URL it drops user information, query and fragment.
bool has_scheme(std::string_view name, std::string_view scheme) {
  if (name.size() < scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != scheme[i]) return false;
  return name.substr(scheme.size(), 3) == "://";
}

std::string display_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  const size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view host = url.substr(authority, authority_end - authority);
  // The last '@' counts, so a password that holds one is cut whole: "u:a@b@host" shows as "host".
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view rest = url.substr(authority_end);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string shown(url.substr(0, authority));
  shown += host;
  shown += rest;
  return shown;
}

std::string resolve_remote_name(std::string_view name, const remote_settings &settings,
                                remote_request_auth &out) {
  if (has_scheme(name, "http") || has_scheme(name, "https"))
    return resolve_http_name(name, settings, out);
  if (has_scheme(name, "s3")) return resolve_s3_name(name, settings, out);
  return display_url(name) + ": not a remote name";
}

}  // namespace diskimage_remote
