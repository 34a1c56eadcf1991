// Parsing s3:// names and mapping them to request URLs (s3_location.h).
#include "diskimage/remote/s3_location.h"

#include <cstdlib>

namespace diskimage_remote {
namespace {

constexpr std::string_view kScheme = "s3://";
constexpr size_t kMaxKeyBytes = 1024;

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is lowered, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

// Four dot-separated decimal numbers: S3 refuses such bucket names, and as a
// host label they would read as an address.
bool looks_like_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  // The `<=` lets the loop see the empty part after a final dot: "1.2.3." reaches i == 6, finds no
  // digit and gives false.
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && digit(s[j])) ++j;
    if (j == i || j - i > 3) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

bool valid_bucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  if (!lower_alnum(b.front()) || !lower_alnum(b.back())) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (!lower_alnum(c) && c != '.' && c != '-') return false;
    // Together with the next test this keeps a dot from touching another dot or a hyphen: "a..b",
    // "a.-b" and "a-.b" fail, while "a--b" passes.
    if (c == '.' && i + 1 < b.size() && (b[i + 1] == '.' || b[i + 1] == '-')) return false;
    if (c == '-' && i + 1 < b.size() && b[i + 1] == '.') return false;
  }
  return !looks_like_ipv4(b);
}

// Why `key` cannot be read as one object, or "".
std::string_view key_problem(std::string_view key) {
  if (key.empty()) return "has no object key after the bucket";
  if (key.size() > kMaxKeyBytes) return "has an object key longer than 1024 bytes";
  for (const char c : key) {
    // Taken as unsigned, bytes from 0x80 up pass, so UTF-8 keys are accepted; as negative chars
    // they would fall below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "has a control character in its object key";
  }
  size_t start = 0;
  // The `<=` also visits the segment after a final slash. For "a/.." the starts are 0 and 2, and
  // the second segment is refused; for "a/" the last segment is empty, which is allowed.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view segment = key.substr(start, end - start);
    if (segment == "." || segment == "..")
      return "has a \".\" or \"..\" segment in its object key, which HTTP would fold away";
    start = end + 1;
  }
  return {};
}

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written, brackets of an IPv6 literal kept
  std::string port;    // "" or the digits
  std::string prefix;  // "" or "/a/b", no trailing '/'
  bool ip_host = false;
};

std::optional<Endpoint> parse_endpoint(std::string_view text, std::string &error) {
  // Set first, so that each plain `return std::nullopt` below already carries a reason; it is
  // cleared on success.
  error = "the S3 endpoint must be http://HOST[:PORT][/PATH] or https://...";
  Endpoint e;
  if (starts_with_nocase(text, "https://")) {
    e.scheme = "https";
    text.remove_prefix(8);
  } else if (starts_with_nocase(text, "http://")) {
    e.scheme = "http";
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // Looked for in the whole text before it is split, so an '@' in the path is refused as well.
  if (text.find_first_of("?#@") != std::string_view::npos) {
    error = "the S3 endpoint must not hold user information, a query or a fragment";
    return std::nullopt;
  }
  const size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    // At least two characters must stand between the brackets: "[::]" has `close` at 3 and passes,
    // "[:]" has it at 2 and fails.
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (const char c : authority.substr(1, close - 1))
      if (!(digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) return std::nullopt;
    e.host = std::string(authority.substr(0, close + 1));
    e.ip_host = true;
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
  } else {
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (const char c : host)
      if (!(alpha(c) || digit(c) || c == '-' || c == '.')) return std::nullopt;
    e.host = std::string(host);
    e.ip_host = looks_like_ipv4(host);
    authority.remove_prefix(host.size());
  }
  if (!authority.empty()) {  // ":PORT"
    const std::string_view port = authority.substr(1);
    // Five digits at most keep strtol far from overflow; the range test then refuses values such
    // as 70000.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (const char c : port)
      if (!digit(c)) return std::nullopt;
    const long number = std::strtol(std::string(port).c_str(), nullptr, 10);
    if (number < 1 || number > 65535) return std::nullopt;
    e.port = std::string(port);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The prefix goes into the URL as it stands, so characters that would need encoding are refused,
  // '%' among them. With trailing slashes gone, "/a/" is now "/a" and the "/" added in
  // s3_object_url is not doubled.
  for (const char c : path)
    if (!unreserved(c) && c != '/') return std::nullopt;
  e.prefix = std::string(path);
  error.clear();
  return e;
}

}  // namespace

bool is_s3_name(std::string_view name) { return starts_with_nocase(name, kScheme); }

std::optional<S3Object> parse_s3_name(std::string_view name, std::string &error) {
  if (!is_s3_name(name)) {
    error = "an S3 name must start with s3://";
    return std::nullopt;
  }
  name.remove_prefix(kScheme.size());
  const size_t slash = name.find('/');
  const std::string_view bucket = name.substr(0, slash);
  if (!valid_bucket(bucket)) {
    error = "the S3 name has no valid bucket (3 to 63 of a-z 0-9 . -) after s3://";
    return std::nullopt;
  }
  const std::string_view key =
      slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
  if (const std::string_view problem = key_problem(key); !problem.empty()) {
    error = "the S3 name " + std::string(problem);
    return std::nullopt;
  }
  error.clear();
  return S3Object{std::string(bucket), std::string(key)};
}

std::string s3_encode_key(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size() * 3);
  for (const char c : key) {
    if (unreserved(c) || c == '/') {
      out += c;
    } else {
      // Unsigned, so that the shift gives 0 to 15 for bytes from 0x80 up too: 0xC3 becomes "%C3".
      // A '%' in the key becomes "%25", which keeps it literal.
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::optional<std::string> s3_region(std::string_view configured, std::string &error) {
  std::string region(configured);
  if (region.empty()) {
    for (const char *variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
      const char *value = std::getenv(variable);
      // A variable set to nothing counts as unset, and the search goes on.
      if (value != nullptr && *value != '\0') {
        region = value;
        break;
      }
    }
  }
  if (region.empty()) region = "us-east-1";
  // The check covers values from the environment too, since the region becomes part of the AWS
  // host name.
  bool ok = region.size() <= 64;
  for (const char c : region) ok = ok && (lower_alnum(c) || c == '-');
  if (!ok) {
    error = "the S3 region must be 1 to 64 of a-z 0-9 -";
    return std::nullopt;
  }
  error.clear();
  return region;
}

std::optional<S3Url> s3_object_url(const S3Object &object, const S3Addressing &addressing,
                                   std::string &error) {
  Endpoint endpoint;
  if (addressing.endpoint.empty()) {
    endpoint.scheme = "https";
    // The China regions live under their own domain.
    const bool china = addressing.region.rfind("cn-", 0) == 0;
    endpoint.host = "s3." + addressing.region + (china ? ".amazonaws.com.cn" : ".amazonaws.com");
  } else {
    auto parsed = parse_endpoint(addressing.endpoint, error);
    if (!parsed) return std::nullopt;
    endpoint = std::move(*parsed);
  }
  const bool path_style = addressing.path_style || endpoint.ip_host ||
                          object.bucket.find('.') != std::string::npos;
  const std::string port = endpoint.port.empty() ? "" : ":" + endpoint.port;
  const std::string key = s3_encode_key(object.key);
  S3Url result{{}, path_style};
  // With host "store", port 9000 and prefix "/v1", bucket "disks" and key "a b.img" end as
  // store:9000/v1/disks/a%20b.img in path style and as disks.store:9000/v1/a%20b.img otherwise.
  if (path_style)
    result.url = endpoint.scheme + "://" + endpoint.host + port + endpoint.prefix + "/" +
                 object.bucket + "/" + key;
  else
    result.url = endpoint.scheme + "://" + object.bucket + "." + endpoint.host + port +
                 endpoint.prefix + "/" + key;
  error.clear();
  return result;
}

}  // namespace diskimage_remote
