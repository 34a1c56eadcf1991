// aws_credentials -- the access key that signs s3:// requests, found where
// the usual tools look for it.
//
// In order:
//   1. a profile named in the settings (diskimage_remote_options.s3_profile):
//      that profile of the shared credentials file, nothing else;
//   2. AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN,
//      if set) from the environment;
//   3. the profile AWS_PROFILE, else "default", of the shared credentials
//      file: AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials.
// When none of these holds a key (no variables, no file, or a file without
// the profile that was not named explicitly), there are no credentials and
// requests go unsigned, as for a public object.
//
// The credentials file is an INI file, read strictly: "[profile]" headers,
// "name = value" lines, comments starting with '#' or ';', indented lines
// only as the nested settings of a "name =" line with no value.  Any other
// line, a repeated profile or setting, a NUL byte or a file over 1 MiB is an
// error naming the file and line number.  No error text ever quotes a line
// or a value: the file holds secrets.
#ifndef DISKIMAGE_REMOTE_AWS_CREDENTIALS_H
#define DISKIMAGE_REMOTE_AWS_CREDENTIALS_H

#include <optional>
#include <string>
#include <string_view>

namespace diskimage_remote {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // "" when the key is not a temporary one
  std::string source;         // where they came from, for messages: "the environment",
                              // "profile 'ci' of /root/.aws/credentials"
  AwsCredentials() = default;
  AwsCredentials(const AwsCredentials &) = default;
  AwsCredentials &operator=(const AwsCredentials &) = default;
  ~AwsCredentials();  // wipes the secrets
};

struct CredentialsResult {
  bool ok = false;                            // false: `error` says why
  std::optional<AwsCredentials> credentials;  // none found: unsigned requests
  std::string error;
  std::string searched;  // none found: where they were looked for, for messages
                         // ("AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY, nor in profile ...")
};

// Looks up the credentials as described above; `profile` is the explicitly
// configured profile or "".
CredentialsResult find_aws_credentials(std::string_view profile);

// The named profile of INI text `text` (the content of `path`, which only
// names it in messages).  `ok` with no credentials when the profile is
// absent; an error when the text breaks the rules above or the profile has
// one of aws_access_key_id / aws_secret_access_key without the other.
CredentialsResult parse_credentials_file(std::string_view text, std::string_view profile,
                                         std::string_view path);

}  // namespace diskimage_remote

#endif  // DISKIMAGE_REMOTE_AWS_CREDENTIALS_H
