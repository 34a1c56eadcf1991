// s3:// names: the object's URL under the configured endpoint and
// addressing, and the signing that goes with every request.
//
// libcurl signs (CURLOPT_AWS_SIGV4 "aws:amz:REGION:s3", the key as
// CURLOPT_USERPWD "ID:SECRET"); its signature covers the host, x-amz-date
// and every header added here.  S3 wants two that curl does not add:
// x-amz-content-sha256, the SHA-256 of the payload (our GETs and HEADs have
// none, and curl's canonical request uses that same digest of nothing), and
// for a temporary key x-amz-security-token.  Without credentials anywhere
// the requests go unsigned, as for a public object.
#include <string>

#include "diskimage/remote/aws_credentials.h"
#include "diskimage/remote/remote_request.h"
#include "diskimage/remote/s3_location.h"

namespace diskimage_remote {
namespace {

constexpr const char *kEmptyPayloadSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

std::string resolve_s3_name(std::string_view name, const remote_settings &settings,
                            remote_request_auth &out) {
  out = remote_request_auth{};
  std::string error;
  const std::string shown = display_url(name);
  const std::optional<S3Object> object = parse_s3_name(name, error);
  if (!object) return shown + ": " + error;
  const std::optional<std::string> region = s3_region(settings.s3_region, error);
  if (!region) return shown + ": " + error;
  const std::optional<S3Url> url =
      s3_object_url(*object, S3Addressing{settings.s3_endpoint, *region, settings.s3_path_style}, error);
  if (!url) return shown + ": " + error;
  CredentialsResult found = find_aws_credentials(settings.s3_profile);
  if (!found.ok) return shown + ": " + found.error;
  out.url = url->url;
  out.display_name = shown;
  if (found.credentials) {
    const AwsCredentials &c = *found.credentials;
    out.aws_sigv4 = "aws:amz:" + *region + ":s3";
    out.userpwd = c.access_key_id + ":" + c.secret_access_key;
    out.headers.push_back(std::string("x-amz-content-sha256: ") + kEmptyPayloadSha256);
    if (!c.session_token.empty()) out.headers.push_back("x-amz-security-token: " + c.session_token);
  } else {
    out.unsigned_note = "no credentials were found in " + found.searched + ", so the request went unsigned";
  }
  return {};
}

}  // namespace diskimage_remote
