// http:// and https:// names: the URL is the request; credentials come from
// its user information or ~/.netrc (both left to the transfer).
#include "diskimage/remote/remote_request.h"

namespace diskimage_remote {

std::string resolve_http_name(std::string_view name, const remote_settings &,
                              remote_request_auth &out) {
  out = remote_request_auth{};
  out.url = std::string(name);
  out.display_name = display_url(name);
  if (out.display_name.size() <= name.find("://") + 3) return out.display_name + ": no host in the URL";
  return {};
}

}  // namespace diskimage_remote
