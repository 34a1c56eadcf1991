// s3:// names.  Until object storage is supported they resolve to an error.
#include "diskimage/remote/remote_request.h"

namespace diskimage_remote {

std::string resolve_s3_name(std::string_view name, const remote_settings &,
                            remote_request_auth &out) {
  out = remote_request_auth{};
  return display_url(name) + ": s3:// names are not supported by this build";
}

}  // namespace diskimage_remote
