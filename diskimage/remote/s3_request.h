// s3_request -- everything an HTTP stack needs to fetch an "s3://bucket/key"
// object: its URL and the request signing.
//
// libcurl signs the requests (CURLOPT_AWS_SIGV4 with the provider string
// below and the key as CURLOPT_USERPWD "ID:SECRET"); it covers the host,
// x-amz-date and every header we add.  S3 needs two of those that curl does
// not add itself: x-amz-content-sha256 (the SHA-256 of the payload; our
// requests are GET and HEAD, whose payload is empty, and curl's canonical
// request uses that same digest) and, for a temporary key, x-amz-security-token.
#ifndef DISKIMAGE_REMOTE_S3_REQUEST_H
#define DISKIMAGE_REMOTE_S3_REQUEST_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diskimage::remote {

// The s3 settings of diskimage_remote_options, as owned strings.
struct S3Settings {
  std::string endpoint;  // "" for AWS
  std::string region;    // "" for the environment's or us-east-1
  bool path_style = false;
  std::string profile;   // "" for AWS_PROFILE / "default"
};

struct S3Request {
  std::string url;                   // http(s) URL of the object
  std::string sigv4;                 // "aws:amz:REGION:s3", "" for an unsigned request
  std::string userpwd;               // "ID:SECRET" for curl, "" when unsigned
  std::vector<std::string> headers;  // "name: value" lines to add to every request
  std::string credentials_source;    // "the environment", "profile 'x' of PATH", or ""
  S3Request() = default;
  S3Request(const S3Request &) = default;
  S3Request(S3Request &&) = default;
  S3Request &operator=(const S3Request &) = default;
  S3Request &operator=(S3Request &&) = default;
  ~S3Request();  // wipes the key and the token
};

// The SHA-256 of an empty payload, which every GET and HEAD carries.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Resolves `name` ("s3://bucket/key") under `settings`: nullopt with `error`
// set (never holding a credential) when the name, the settings or the
// credentials are unusable.
std::optional<S3Request> resolve_s3_request(std::string_view name, const S3Settings &settings,
                                            std::string &error);

}  // namespace diskimage::remote

#endif  // DISKIMAGE_REMOTE_S3_REQUEST_H
