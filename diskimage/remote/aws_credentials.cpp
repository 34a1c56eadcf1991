// Finding the access key for s3:// requests (aws_credentials.h).
#include "diskimage/remote/aws_credentials.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace diskimage_remote {
namespace {

// A file of exactly this size is still accepted; one byte more is refused.
constexpr size_t kMaxFileBytes = 1 << 20;

// explicit_bzero is used because a plain memset of memory about to be dropped may be optimised
// away. The clearing needs size(), so clear() has to come last.
void wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// '\r' is dropped only at the back, which is where a file with CRLF line ends leaves it once the
// text is split at '\n'.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Setting names compare without regard to letter case.
bool same_name(std::string_view a, std::string_view b) {
  // The views need not end in a NUL, so the sizes are compared first and then bound strncasecmp.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool setting_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Why `value` cannot be sent as `what`, or "": every credential goes into a
// header (the key id also before the ':' of curl's user:password), so only
// printable ASCII without spaces, and no ':' in the key id.
std::string credential_problem(std::string_view value, bool key_id) {
  if (value.empty()) return "is empty";
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // The characters from 0x21 to 0x7e pass. The cast keeps bytes above 0x7f from comparing as
    // negative where char is signed.
    if (u <= 0x20 || u >= 0x7f) return "holds a space, a control or a non-ASCII character";
    if (key_id && c == ':') return "holds a ':'";
  }
  return {};
}

// Checks the three values of `c`; `names` name each for the
// message (a variable or a setting).
bool check_values(const AwsCredentials &c, const char *const names[3], std::string &error) {
  // The order must match `names`: index 0 turns on the ':' rule for the key id, and index 2, the
  // session token, may be empty.
  const std::string *values[3] = {&c.access_key_id, &c.secret_access_key, &c.session_token};
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && values[i]->empty()) continue;
    const std::string problem = credential_problem(*values[i], i == 0);
    if (!problem.empty()) {
      // The message names the setting and where it came from but not the value, so no secret gets
      // into an error text.
      error = std::string(names[i]) + " in " + c.source + " " + problem;
      return false;
    }
  }
  return true;
}

std::string system_error(int code) {
  char buffer[256];
  return strerror_r(code, buffer, sizeof buffer);  // the GNU form returns the text
}

std::string home_directory() {
  if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // sysconf gives -1 when there is no fixed limit; 16 KiB is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  // pw_dir points into `buffer`; the return copies it into a string before the buffer is
  // destroyed.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

// Reads `path` whole.  nullopt with `missing` set when it does not exist;
// nullopt with `error` set when it cannot be read or is too large.
std::optional<std::string> read_whole(const std::string &path, bool &missing, std::string &error) {
  missing = false;
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) {
    // ENOTDIR means that part of the path is not a directory, so the file cannot exist either.
    // Both count as missing, which the caller may accept, and not as a read error.
    if (errno == ENOENT || errno == ENOTDIR) {
      missing = true;
    } else {
      error = "cannot read the credentials file " + path + ": " + system_error(errno);
    }
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    // Tested before the append, so `text` never grows beyond the limit.
    if (text.size() + got > kMaxFileBytes) {
      wipe(text);
      error = "the credentials file " + path + " is larger than 1 MiB";
      return std::nullopt;
    }
    text.append(chunk, got);
  }
  // The stack buffer still holds the last pieces of the file, keys included.
  explicit_bzero(chunk, sizeof chunk);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // without it a cut-off file would be parsed as a whole one.
  if (std::ferror(file.get())) {
    wipe(text);
    error = "cannot read the credentials file " + path + ": " + system_error(EIO);
    return std::nullopt;
  }
  return text;
}

CredentialsResult failure(std::string error) {
  CredentialsResult r;
  r.error = std::move(error);
  return r;
}

// No credentials anywhere: `where` says where the file was looked for,
// after the environment.
CredentialsResult none_found(const std::string &where) {
  CredentialsResult none;
  none.ok = true;
  none.searched = "AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY, nor in " + where;
  return none;
}

// `named` says that the profile was asked for by name. A missing home directory, file or profile
// is then an error; otherwise it gives an ok result without credentials. A file that cannot be
// read or parsed is an error in both cases.
CredentialsResult from_profile(std::string_view profile, bool named) {
  std::string path;
  if (const char *p = std::getenv("AWS_SHARED_CREDENTIALS_FILE"); p != nullptr && *p != '\0') {
    path = p;
  } else {
    const std::string home = home_directory();
    if (home.empty()) {
      if (named) return failure("no home directory to find ~/.aws/credentials in");
      return none_found("profile '" + std::string(profile) + "' of ~/.aws/credentials (no home directory)");
    }
    path = home + "/.aws/credentials";
  }
  bool missing = false;
  std::string error;
  std::optional<std::string> text = read_whole(path, missing, error);
  if (!text) {
    if (!missing) return failure(error);
    if (named) return failure("profile '" + std::string(profile) + "' not found: no file " + path);
    return none_found("profile '" + std::string(profile) + "' of " + path + " (no such file)");
  }
  CredentialsResult result = parse_credentials_file(*text, profile, path);
  // The result holds its own copies of the values by now, and wiping here covers all the returns
  // below.
  wipe(*text);
  if (result.ok && !result.credentials && named)
    return failure("profile '" + std::string(profile) + "' not found in " + path);
  if (result.ok && !result.credentials) return none_found("profile '" + std::string(profile) + "' of " + path);
  return result;
}

}  // namespace

// This also covers the early returns of the parser, whose local AwsCredentials may already hold a
// secret. The key id is not wiped.
AwsCredentials::~AwsCredentials() {
  wipe(secret_access_key);
  wipe(session_token);
}

// Reads the text once, line by line, and checks the lines of all profiles, so a malformed line in
// another profile fails the lookup too. A profile that does not occur gives ok without
// credentials, and the caller decides whether that is an error.
CredentialsResult parse_credentials_file(std::string_view text, std::string_view profile,
                                         std::string_view path) {
  const std::string where(path);
  if (text.find('\0') != std::string_view::npos)
    return failure("the credentials file " + where + " holds a NUL byte");
  std::set<std::string, std::less<>> sections;
  std::set<std::string, std::less<>> settings;  // of the current section
  std::string section;
  bool in_section = false;
  bool nested_allowed = false;  // the previous setting had no value
  AwsCredentials c;
  size_t line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still read; `start` then passes the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    const std::string at = where + " line " + std::to_string(line_number);
    const std::string_view line = trim(raw);
    // Skipped before `nested_allowed` is touched, so a blank or comment line does not end a nested
    // block. It also guarantees that `raw` is not empty for the front() below.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // The flag stays set here, so "s3 =" may be followed by several indented lines; the next
    // unindented setting or header ends the block.
    if (raw.front() == ' ' || raw.front() == '\t') {
      if (!nested_allowed) return failure(at + ": an indented line that continues nothing");
      continue;  // a nested setting (such as s3 = ... below it): not ours
    }
    nested_allowed = false;
    if (line.front() == '[') {
      // A lone "[" fails here too, so the line has at least two characters when both brackets are
      // cut off.
      if (line.back() != ']') return failure(at + ": a profile header without its ']'");
      const std::string_view name = trim(line.substr(1, line.size() - 2));
      if (name.empty()) return failure(at + ": a profile header without a name");
      if (!sections.emplace(name).second) return failure(at + ": a profile named a second time");
      section = std::string(name);
      in_section = true;
      settings.clear();
      continue;
    }
    // Split at the first separator only, so the value may contain more of them: "aws_session_token
    // = ab=cd" gives "ab=cd".
    const size_t split = line.find_first_of("=:");
    if (split == std::string_view::npos || split == 0)
      return failure(at + ": neither a [profile] header nor a 'name = value' setting");
    const std::string_view name = trim(line.substr(0, split));
    for (const char ch : name)
      if (!setting_name_char(ch)) return failure(at + ": a setting name with an unusual character");
    if (!in_section) return failure(at + ": a setting before any [profile] header");
    if (!settings.emplace(name).second) return failure(at + ": a setting named a second time");
    const std::string_view value = trim(line.substr(split + 1));
    if (value.empty()) nested_allowed = true;
    // Placed after the checks, so settings of other profiles are validated but their values are
    // not copied.
    if (section != profile) continue;
    if (same_name(name, "aws_access_key_id"))
      c.access_key_id = std::string(value);
    else if (same_name(name, "aws_secret_access_key"))
      c.secret_access_key = std::string(value);
    else if (same_name(name, "aws_session_token") || same_name(name, "aws_security_token"))
      c.session_token = std::string(value);
  }
  CredentialsResult result;
  const bool has_profile = sections.count(profile) != 0;
  // An empty value counts as absent. A profile that exists without either key is an error, unlike
  // a profile that does not exist.
  if (!has_profile || (c.access_key_id.empty() && c.secret_access_key.empty())) {
    if (has_profile)
      return failure("profile '" + std::string(profile) + "' of " + where +
                     " has no aws_access_key_id and aws_secret_access_key");
    result.ok = true;
    return result;
  }
  c.source = "profile '" + std::string(profile) + "' of " + where;
  if (c.access_key_id.empty() || c.secret_access_key.empty())
    return failure(c.source + " has only one of aws_access_key_id and aws_secret_access_key");
  static const char *const kNames[3] = {"aws_access_key_id", "aws_secret_access_key",
                                        "aws_session_token"};
  if (!check_values(c, kNames, result.error)) return result;
  result.ok = true;
  result.credentials = std::move(c);
  return result;
}

// The first source that applies decides: the profile passed in, the two key variables, the profile
// in AWS_PROFILE, then "default". Only that last one may be absent without an error. A profile
// passed in wins even when the key variables are set.
CredentialsResult find_aws_credentials(std::string_view profile) {
  if (!profile.empty()) return from_profile(profile, true);
  const char *id = std::getenv("AWS_ACCESS_KEY_ID");
  const char *secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  const bool has_id = id != nullptr && *id != '\0';
  const bool has_secret = secret != nullptr && *secret != '\0';
  // Half a pair stops the search instead of falling through to the file, which could silently pick
  // a different account. A variable set to an empty string counts as unset.
  if (has_id != has_secret)
    return failure(has_id ? "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"
                          : "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
  if (has_id) {
    AwsCredentials c;
    c.access_key_id = id;
    c.secret_access_key = secret;
    // The token is optional and is taken only together with the pair from the environment, not
    // combined with keys from a file.
    if (const char *token = std::getenv("AWS_SESSION_TOKEN"); token != nullptr) c.session_token = token;
    c.source = "the environment";
    CredentialsResult result;
    static const char *const kNames[3] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                          "AWS_SESSION_TOKEN"};
    if (!check_values(c, kNames, result.error)) return result;
    result.ok = true;
    result.credentials = std::move(c);
    return result;
  }
  const char *env_profile = std::getenv("AWS_PROFILE");
  if (env_profile != nullptr && *env_profile != '\0') return from_profile(env_profile, true);
  return from_profile("default", false);
}

}  // namespace diskimage_remote
