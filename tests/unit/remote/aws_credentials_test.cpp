// Credentials for s3:// requests: the strict credentials-file reader and the
// order of the places they come from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "diskimage/remote/aws_credentials.h"
#include "diskimage/remote/s3_request.h"

namespace {

using diskimage::remote::find_aws_credentials;
using diskimage::remote::parse_credentials_file;
using namespace std::string_literals;

// Checks how AWS keys are found and how they end up in a request. The plain tests hand text
// straight to the file parser, so they touch neither disk nor environment. The fixture tests write
// files under a temporary HOME, set variables and call the lookup, which reads both afresh on each
// call. The last test goes one step further and checks the URL, signing fields and headers built
// from the keys found. Across all of them a result can be ok and still hold no credentials, so the
// tests check the two apart.
constexpr const char *kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// A scratch directory with HOME and the AWS variables cleared for the test,
// restored afterwards.
class CredentialsEnv : public ::testing::Test {
 protected:
  // Saves each variable before clearing it, then points HOME at the scratch directory. A
  // developer's own keys or ~/.aws/credentials therefore cannot decide a result.
  void SetUp() override {
    char pattern[] = "/tmp/aws_credentials_test.XXXXXX";
    // mkdtemp overwrites the X's in place, so the pattern must be a writable array and is copied
    // to dir_ only afterwards. A fatal failure here keeps the test body from running.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char *v : kVariables) {
      const char *value = std::getenv(v);
      // nullopt records a variable that was not set, as distinct from one set to an empty string.
      // The value is copied because the getenv pointer may not outlive the unsetenv that follows.
      saved_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(v);
    }
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto &[name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // This also removes the file that a test set to mode 0, since deleting needs write permission
    // on the directory and not on the file.
    std::filesystem::remove_all(dir_);
  }
  // Creates the parent directories and returns the full path, which tests put into
  // AWS_SHARED_CREDENTIALS_FILE or into the expected error text.
  std::string write(const std::string &relative, const std::string &text) {
    const std::filesystem::path path = std::filesystem::path(dir_) / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before a lookup opens the file.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // A variable that a test in this fixture sets must be listed here, or its value stays set for
  // the tests that run after it. HOME is listed because SetUp replaces it.
  static constexpr const char *kVariables[] = {"HOME", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                               "AWS_SESSION_TOKEN", "AWS_PROFILE",
                                               "AWS_SHARED_CREDENTIALS_FILE"};
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The two profiles differ in form: default has LF endings and spaces around '=', while ci has CRLF
// endings, a mixed-case name, ':' as separator and a padded value. The indented line under the
// empty "s3 =" is a nested setting that the parser must accept.
const std::string kFile =
    "# a comment\n"
    "; another\n"
    "[default]\n"
    "aws_access_key_id = AKIDDEFAULT\n"
    "aws_secret_access_key = " + std::string(kSecret) + "\n"
    "\n"
    "[ci]\r\n"
    "AWS_Access_Key_Id=AKIDCI\r\n"
    "aws_secret_access_key: secret:with:colons\r\n"
    "aws_session_token =  FwoGZXIvYXdzE+/token==  \r\n"
    "s3 =\n"
    "  max_concurrent_requests = 20\n"
    "region = eu-west-1\n";

// The third argument is the path used in messages, as the expected source "profile 'default' of
// /f" shows.
TEST(AwsCredentialsFile, ReadsTheNamedProfile) {
  auto r = parse_credentials_file(kFile, "default", "/f");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.credentials);
  EXPECT_EQ(r.credentials->access_key_id, "AKIDDEFAULT");
  EXPECT_EQ(r.credentials->secret_access_key, kSecret);
  EXPECT_EQ(r.credentials->session_token, "");
  EXPECT_EQ(r.credentials->source, "profile 'default' of /f");

  r = parse_credentials_file(kFile, "ci", "/f");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.credentials);
  EXPECT_EQ(r.credentials->access_key_id, "AKIDCI");
  // Only the first separator splits the line, so the later colons stay in the secret.
  EXPECT_EQ(r.credentials->secret_access_key, "secret:with:colons");
  EXPECT_EQ(r.credentials->session_token, "FwoGZXIvYXdzE+/token==");

  // A missing profile is not a parse error. The lookup decides whether it matters: it fails for a
  // profile asked for by name and is tolerated for the default one.
  r = parse_credentials_file(kFile, "absent", "/f");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.credentials);
}

TEST(AwsCredentialsFile, RefusesMalformedFilesByLineNeverByContent) {
  struct Case { std::string text; const char *error; };
  // A marker placed where a careless message would quote the line. Finding it in an error means
  // that file content leaked.
  const std::string s = "SECRETVALUE";
  // Line numbers count from 1. The indented row fails because "a=1" already has a value, unlike
  // the empty "s3 =" in kFile. The NUL row needs the s suffix, since a plain literal converted to
  // std::string would end at the \0.
  const Case cases[] = {
      {"aws_secret_access_key = " + s + "\n", "/f line 1: a setting before any [profile] header"},
      {"[default]\n" + s + "\n", "/f line 2: neither a [profile] header"},
      {"[default]\n= " + s + "\n", "/f line 2: neither a [profile] header"},
      {"[default\naws_secret_access_key=" + s + "\n", "/f line 1: a profile header without its ']'"},
      {"[ ]\n", "/f line 1: a profile header without a name"},
      {"[default]\n[x]\n[default]\n", "/f line 3: a profile named a second time"},
      {"[default]\naws_access_key_id=A\naws_access_key_id=" + s + "\n", "/f line 3: a setting named a second time"},
      {"[default]\na=1\n  aws_secret_access_key=" + s + "\n", "/f line 3: an indented line"},
      {"[default]\nbad name=" + s + "\n", "/f line 2: a setting name with an unusual character"},
      {"[default]\naws_access_key_id=A\0B\n"s, "holds a NUL byte"},
      {"[default]\naws_access_key_id=AKID\n", "only one of aws_access_key_id and aws_secret_access_key"},
      {"[default]\naws_secret_access_key=" + s + "\n", "only one of"},
      {"[default]\nregion=us-east-1\n", "has no aws_access_key_id and aws_secret_access_key"},
      {"[default]\naws_access_key_id=A:B\naws_secret_access_key=" + s + "\n", "aws_access_key_id in profile 'default' of /f holds a ':'"},
      {"[default]\naws_access_key_id=A\naws_secret_access_key=" + s + " x\n", "aws_secret_access_key in profile 'default' of /f holds a space"},
      {"[default]\naws_access_key_id=A\naws_secret_access_key=" + s + "\naws_session_token=t\x01\n", "aws_session_token in"},
  };
  for (const Case &c : cases) {
    const auto r = parse_credentials_file(c.text, "default", "/f");
    EXPECT_FALSE(r.ok) << c.text;
    // A refused file must not hand over the part that was read before the error.
    EXPECT_FALSE(r.credentials);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.text << " -> " << r.error;
    EXPECT_EQ(r.error.find(s), std::string::npos) << r.error;
  }
}

// Shows the order of precedence: a profile passed as argument, then the key variables, then
// AWS_PROFILE, then default.
TEST_F(CredentialsEnv, EnvironmentComesBeforeTheDefaultProfile) {
  write(".aws/credentials", kFile);
  auto r = find_aws_credentials("");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.credentials->access_key_id, "AKIDDEFAULT");
  EXPECT_EQ(r.credentials->source, "profile 'default' of " + dir_ + "/.aws/credentials");

  ::setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  ::setenv("AWS_SESSION_TOKEN", "envtoken", 1);
  r = find_aws_credentials("");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.credentials->access_key_id, "AKIDENV");
  EXPECT_EQ(r.credentials->secret_access_key, "envsecret");
  EXPECT_EQ(r.credentials->session_token, "envtoken");
  EXPECT_EQ(r.credentials->source, "the environment");

  // AWS_PROFILE does not outrank the key variables; a configured profile does.
  ::setenv("AWS_PROFILE", "ci", 1);
  EXPECT_EQ(find_aws_credentials("").credentials->access_key_id, "AKIDENV");
  r = find_aws_credentials("ci");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.credentials->access_key_id, "AKIDCI");

  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
  // With the key variables gone, AWS_PROFILE takes effect and selects ci, although the file also
  // has a default profile.
  EXPECT_EQ(find_aws_credentials("").credentials->access_key_id, "AKIDCI");
}

// One variable without the other stops the lookup. Treating it as absent would give an ok result
// without keys, and the request would go out unsigned.
TEST_F(CredentialsEnv, HalfAKeyInTheEnvironmentIsAnError) {
  ::setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
  auto r = find_aws_credentials("");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  r = find_aws_credentials("");
  EXPECT_EQ(r.error, "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
  ::setenv("AWS_SECRET_ACCESS_KEY", "with space", 1);
  // Both halves are now present, so the check moves on to their characters. The message names the
  // variable and not its value.
  r = find_aws_credentials("");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "AWS_SECRET_ACCESS_KEY in the environment holds a space, a control or a non-ASCII character");
}

TEST_F(CredentialsEnv, FileLocationAndMissingProfiles) {
  // No file and nothing named: no credentials, requests go unsigned.
  auto r = find_aws_credentials("");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.credentials);
  // A named profile must exist.
  r = find_aws_credentials("ci");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "profile 'ci' not found: no file " + dir_ + "/.aws/credentials");
  ::setenv("AWS_PROFILE", "ci", 1);
  // AWS_PROFILE counts as naming a profile, so the missing file is an error here too.
  EXPECT_FALSE(find_aws_credentials("").ok);
  ::unsetenv("AWS_PROFILE");

  const std::string other = write("elsewhere/creds", "[ci]\naws_access_key_id=AKIDOTHER\naws_secret_access_key=x\n");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", other.c_str(), 1);
  r = find_aws_credentials("ci");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.credentials->access_key_id, "AKIDOTHER");
  r = find_aws_credentials("nope");
  // The wording differs from the earlier "no file" message: here the file was read and lacks the
  // profile.
  EXPECT_EQ(r.error, "profile 'nope' not found in " + other);
  EXPECT_FALSE(find_aws_credentials("").credentials);  // the file has no [default]

  // A file that cannot be read is an error, not a silent fall-through.
  if (::geteuid() != 0) {
    ::chmod(other.c_str(), 0);
    // Fails even though no profile is named, whereas a missing file gave an ok result above. Root
    // is left out because mode 0 does not stop it from reading.
    r = find_aws_credentials("");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot read the credentials file " + other), std::string::npos);
  }
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_ + "/big").c_str(), 1);
  // The file is 10 + 1048576 + 1 = 1048587 bytes, 11 over the limit. Its long line is a comment,
  // so size is the only ground for refusal.
  write("big", "[default]\n" + std::string(1 << 20, '#') + "\n");
  r = find_aws_credentials("");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the credentials file " + dir_ + "/big is larger than 1 MiB");
}

TEST_F(CredentialsEnv, RequestCarriesTheSigningSettings) {
  using diskimage::remote::resolve_s3_request;
  using diskimage::remote::S3Settings;
  std::string error;
  // Unsigned without credentials.
  auto request = resolve_s3_request("s3://bkt/dir/disk 1.img", S3Settings{"http://127.0.0.1:4568", "", false, ""},
                                    error);
  ASSERT_TRUE(request) << error;
  // The space in the key becomes %20, and the bucket goes into the path because the endpoint host
  // is an IP address.
  EXPECT_EQ(request->url, "http://127.0.0.1:4568/bkt/dir/disk%201.img");
  EXPECT_EQ(request->sigv4, "");
  EXPECT_EQ(request->userpwd, "");
  EXPECT_TRUE(request->headers.empty());

  ::setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  request = resolve_s3_request("s3://bkt/k", S3Settings{"", "eu-north-1", false, ""}, error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->url, "https://bkt.s3.eu-north-1.amazonaws.com/k");
  EXPECT_EQ(request->sigv4, "aws:amz:eu-north-1:s3");
  // The two parts are joined by ':', which is why a ':' is refused in an access key ID but allowed
  // in a secret.
  EXPECT_EQ(request->userpwd, "AKIDENV:envsecret");
  EXPECT_EQ(request->headers,
            std::vector<std::string>{"x-amz-content-sha256: " + std::string(diskimage::remote::kEmptyPayloadSha256)});
  EXPECT_EQ(request->credentials_source, "the environment");

  ::setenv("AWS_SESSION_TOKEN", "tok/en+=", 1);
  request = resolve_s3_request("s3://bkt/k", S3Settings{}, error);
  ASSERT_TRUE(request) << error;
  // Fatal on a wrong count, because the next line indexes the second header.
  ASSERT_EQ(request->headers.size(), 2u);
  EXPECT_EQ(request->headers[1], "x-amz-security-token: tok/en+=");

  // Errors of every stage surface, none with the secret.
  EXPECT_FALSE(resolve_s3_request("s3://b/k", S3Settings{}, error));
  EXPECT_NE(error.find("bucket"), std::string::npos);
  EXPECT_FALSE(resolve_s3_request("s3://bkt/k", S3Settings{"", "x:y", false, ""}, error));
  EXPECT_NE(error.find("region"), std::string::npos);
  EXPECT_FALSE(resolve_s3_request("s3://bkt/k", S3Settings{"ftp://h", "", false, ""}, error));
  EXPECT_NE(error.find("endpoint"), std::string::npos);
  EXPECT_FALSE(resolve_s3_request("s3://bkt/k", S3Settings{"", "", false, "nope"}, error));
  // The environment still holds a full key pair, yet the configured profile is looked up and its
  // absence is reported.
  EXPECT_NE(error.find("profile 'nope'"), std::string::npos);
  EXPECT_EQ(error.find("envsecret"), std::string::npos);
}

}  // namespace
