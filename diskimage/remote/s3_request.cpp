// Resolving s3:// names into signed request settings (s3_request.h).
#include "diskimage/remote/s3_request.h"

#include <cstring>

#include "diskimage/remote/aws_credentials.h"
#include "diskimage/remote/s3_location.h"

namespace diskimage::remote {
namespace {

void wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

S3Request::~S3Request() {
  wipe(userpwd);
  // Every header is wiped without looking at its name, since one of them may hold the session
  // token.
  for (std::string &h : headers) wipe(h);
}

std::optional<S3Request> resolve_s3_request(std::string_view name, const S3Settings &settings,
                                            std::string &error) {
  const std::optional<S3Object> object = parse_s3_name(name, error);
  if (!object) return std::nullopt;
  const std::optional<std::string> region = s3_region(settings.region, error);
  if (!region) return std::nullopt;
  const std::optional<S3Url> url =
      s3_object_url(*object, S3Addressing{settings.endpoint, *region, settings.path_style}, error);
  if (!url) return std::nullopt;
  CredentialsResult found = find_aws_credentials(settings.profile);
  if (!found.ok) {
    error = std::move(found.error);
    return std::nullopt;
  }
  S3Request request;
  request.url = url->url;
  if (found.credentials) {
    const AwsCredentials &c = *found.credentials;
    request.sigv4 = "aws:amz:" + *region + ":s3";
    request.userpwd = c.access_key_id + ":" + c.secret_access_key;
    request.headers.push_back("x-amz-content-sha256: " + std::string(kEmptyPayloadSha256));
    if (!c.session_token.empty()) request.headers.push_back("x-amz-security-token: " + c.session_token);
    request.credentials_source = c.source;
  }
  error.clear();
  return request;
}

}  // namespace diskimage::remote
