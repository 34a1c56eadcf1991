// Remote names to request recipes: the dispatch by scheme.
#include "diskimage/remote/remote_request.h"
#include "diskimage/remote/url_redaction.h"

#include <cctype>

namespace diskimage_remote {

// Picks a resolver by the name's scheme, compared without regard to case; `scheme` itself must be
// given in lower case.
bool has_scheme(std::string_view name, std::string_view scheme) {
  // Keeps the indexing and substr below in range.
  if (name.size() < scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != scheme[i]) return false;
  return name.substr(scheme.size(), 3) == "://";
}

std::string resolve_remote_name(std::string_view name, const remote_settings &settings,
                                remote_request_auth &out) {
  if (has_scheme(name, "http") || has_scheme(name, "https"))
    return resolve_http_name(name, settings, out);
  if (has_scheme(name, "s3")) return resolve_s3_name(name, settings, out);
  // The name may hold a password, hence display_url().
  return display_url(name) + ": not a remote name";
}

}  // namespace diskimage_remote
