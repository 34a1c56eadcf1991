// s3_location -- where an "s3://bucket/key" name lives on the wire.
//
// An s3:// name says which object, not which server: the bucket and the key.
// The server comes from the settings: AWS itself (the regional endpoint
// s3.REGION.amazonaws.com, .amazonaws.com.cn for cn-* regions, always https) or an endpoint override for an
// S3-compatible server ("http://127.0.0.1:4568", "https://store.example:9000").
// The bucket goes either into the host name (virtual-hosted addressing,
// https://bucket.s3.REGION.amazonaws.com/key) or into the path (path-style,
// https://s3.REGION.amazonaws.com/bucket/key).
//
// The key is sent percent-encoded the way S3 canonicalises it for signing:
// every byte except A-Z a-z 0-9 - . _ ~ and the '/' separators becomes %XX
// (upper-case hex), so the path on the wire is byte for byte the canonical
// URI that the signature covers.
#ifndef DISKIMAGE_REMOTE_S3_LOCATION_H
#define DISKIMAGE_REMOTE_S3_LOCATION_H

#include <optional>
#include <string>
#include <string_view>

namespace diskimage_remote {

struct S3Object {
  std::string bucket;
  std::string key;  // as written after the bucket, decoded: the object's name
};

// The server settings an s3:// name is resolved with.
struct S3Addressing {
  std::string endpoint;  // "" for AWS, else "http[s]://host[:port][/prefix]"
  std::string region;    // signs the request; for AWS also names the host
  bool path_style = false;
};

struct S3Url {
  std::string url;     // the object's http(s) URL, key encoded
  bool path_style;     // the addressing that was used (it may be forced)
};

// True when `name` starts with "s3://" (in any letter case of the scheme).
bool is_s3_name(std::string_view name);

// Splits "s3://bucket/key" into bucket and key.  The bucket must be a valid
// S3 bucket name (3 to 63 of a-z 0-9 . -, starting and ending with a letter or
// digit, not an IPv4 address); the key must be non-empty, at most 1024 bytes,
// free of control characters and of "." and ".." path segments (an HTTP
// stack may fold those away, so the object read would not be the one named).
// Percent signs in the key are taken literally: "s3://b/100%.img" names the
// key "100%.img".  On failure returns nullopt and sets `error` to a reason
// that quotes no part of the name.
std::optional<S3Object> parse_s3_name(std::string_view name, std::string &error);

// The key percent-encoded for the request path (see above).
std::string s3_encode_key(std::string_view key);

// The region to sign with: `configured` when non-empty, else AWS_REGION,
// AWS_DEFAULT_REGION, else "us-east-1".  A region must be 1 to 64 of
// a-z 0-9 -; anything else returns nullopt and sets `error`.
std::optional<std::string> s3_region(std::string_view configured, std::string &error);

// The object's URL under `addressing`.  Virtual-hosted addressing is used
// unless path-style was asked for, or the bucket holds a '.' (a dotted host
// label breaks the server certificate's wildcard), or the endpoint's host is
// an IP address (no name to prefix).  nullopt with `error` set when the
// endpoint is not an http(s) URL with a host and nothing but an optional port
// and path prefix (no user information, query or fragment).
std::optional<S3Url> s3_object_url(const S3Object &object, const S3Addressing &addressing,
                                   std::string &error);

}  // namespace diskimage_remote

#endif  // DISKIMAGE_REMOTE_S3_LOCATION_H
