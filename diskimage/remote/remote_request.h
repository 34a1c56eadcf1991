// The seam between the file table and the schemes it reads: every remote
// name is resolved, once per open, into a request recipe -- the http(s) URL
// to fetch, the name to show in messages, and the credentials that go with
// each request.  http(s) names resolve in http_resolve.cpp, s3:// names in
// s3_resolve.cpp; the transfers (range_fetch.cpp) know nothing of schemes.
#ifndef DISKIMAGE_REMOTE_REMOTE_REQUEST_H
#define DISKIMAGE_REMOTE_REMOTE_REQUEST_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diskimage/remote/url_redaction.h"

namespace diskimage_remote {

// The options of diskimage_remote_configure(), strings owned.  An empty
// string stands for NULL.
struct remote_settings {
  bool insecure = false;
  std::string ca_file;
  uint32_t timeout_seconds = 30;
  uint32_t retries = 5;
  uint64_t readahead_bytes = 16ull << 20;
  std::string s3_endpoint;
  std::string s3_region;
  bool s3_path_style = false;
  std::string s3_profile;
};

// How to ask for one remote object.  Nothing here but `url`, `userpwd` and
// `headers` reaches the wire, and only `display_name` ever reaches a message.
struct remote_request_auth {
  // The http:// or https:// URL every request goes to (may hold user
  // information or a query, e.g. a presigned URL).
  std::string url;
  // The name in messages: scheme, host, port and path, without user
  // information, query or fragment ("https://host/disk.img", "s3://b/key").
  std::string display_name;
  // CURLOPT_AWS_SIGV4, e.g. "aws:amz:us-east-1:s3"; empty: unsigned.
  std::string aws_sigv4;
  // CURLOPT_USERPWD ("user:secret"); empty: the URL's own user information,
  // else ~/.netrc.
  std::string userpwd;
  // Extra request headers, each "Name: value" (e.g. "x-amz-security-token: ...").
  std::vector<std::string> headers;
  // For an s3:// name read unsigned because no credentials were found: that,
  // and where they were looked for; added to a 401 or 403.
  std::string unsigned_note;
};

// Resolves any remote name (diskimage_remote_is_url) by its scheme.  Returns
// "" and fills `out`, or returns the reason it cannot, in words that name the
// object without credentials.
std::string resolve_remote_name(std::string_view name, const remote_settings &settings,
                                remote_request_auth &out);

// The schemes' resolvers, called by resolve_remote_name().
std::string resolve_http_name(std::string_view name, const remote_settings &settings,
                              remote_request_auth &out);
std::string resolve_s3_name(std::string_view name, const remote_settings &settings,
                            remote_request_auth &out);

// True when `name` starts with `scheme` followed by "://", ignoring case.
bool has_scheme(std::string_view name, std::string_view scheme);

}  // namespace diskimage_remote

#endif  // DISKIMAGE_REMOTE_REMOTE_REQUEST_H
