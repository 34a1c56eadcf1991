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
#include "diskimage/remote/remote_request.h"

namespace {

using diskimage_remote::find_aws_credentials;
using diskimage_remote::parse_credentials_file;
using namespace std::string_literals;

constexpr const char *kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// A scratch directory with HOME and the AWS variables cleared for the test,
// restored afterwards.
class CredentialsEnv : public ::testing::Test {
 protected:
  // Clearing comes before HOME is set, because HOME is itself in the list and would otherwise be
  // unset again.
  void SetUp() override {
    char pattern[] = "/tmp/aws_credentials_test.XXXXXX";
    // The template array is changed in place to the real directory name. Since this is a fatal
    // assertion in SetUp, a failure skips the test body.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char *v : kVariables) {
      const char *value = std::getenv(v);
      // Keeps "not set" apart from "set but empty", so that TearDown can put back exactly what was
      // there. The std::string copy is needed because unsetenv may invalidate the pointer.
      saved_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(v);
    }
    ::setenv("HOME", dir_.c_str(), 1);
  }
  // Runs after a failed assertion as well, so a broken test does not pass its variables on to the
  // next one.
  void TearDown() override {
    for (const auto &[name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }
  // Takes a path relative to the scratch directory, so TearDown removes whatever is written
  // through it.
  std::string write(const std::string &relative, const std::string &text) {
    const std::filesystem::path path = std::filesystem::path(dir_) / relative;
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream closes at the semicolon, which makes the content visible to the lookup
    // that follows.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Every variable set by the tests of this fixture has to appear here to be restored.
  static constexpr const char *kVariables[] = {"HOME", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                               "AWS_SESSION_TOKEN", "AWS_PROFILE",
                                               "AWS_SHARED_CREDENTIALS_FILE"};
  // Has no trailing slash; the expected messages append "/.aws/credentials" or "/big" to it.
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The ci section gathers the harder forms: CRLF line ends, a name in mixed case, a colon as
// separator, blanks around a value and a nested block under "s3 =". A change to this text affects
// the parser tests and the precedence test together.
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

TEST(AwsCredentialsFile, ReadsTheNamedProfile) {
  auto r = parse_credentials_file(kFile, "default", "/f");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.credentials);
  EXPECT_EQ(r.credentials->access_key_id, "AKIDDEFAULT");
  EXPECT_EQ(r.credentials->secret_access_key, kSecret);
  EXPECT_EQ(r.credentials->session_token, "");
  EXPECT_EQ(r.credentials->source, "profile 'default' of /f");

  // Success here also proves that the nested "max_concurrent_requests" line is accepted, since one
  // bad line makes the parser refuse the file.
  r = parse_credentials_file(kFile, "ci", "/f");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.credentials);
  EXPECT_EQ(r.credentials->access_key_id, "AKIDCI");
  // The name ends at the first ':', so "secret:with:colons" survives whole.
  EXPECT_EQ(r.credentials->secret_access_key, "secret:with:colons");
  // The blanks on both sides and the carriage return are trimmed, while '+', '/' and '=' inside
  // the token are kept.
  EXPECT_EQ(r.credentials->session_token, "FwoGZXIvYXdzE+/token==");

  // An ok result with empty credentials means that the text was well formed but has no such
  // profile.
  r = parse_credentials_file(kFile, "absent", "/f");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.credentials);
}

// Each row breaks one rule. The error must point to the line, setting or profile and must not
// repeat the value found there.
TEST(AwsCredentialsFile, RefusesMalformedFilesByLineNeverByContent) {
  struct Case { std::string text; const char *error; };
  const std::string s = "SECRETVALUE";
  // The rows with "only one of" and "has no" are well formed line by line and fail only once the
  // whole profile has been read. In the NUL row the s suffix keeps the bytes after \0 in the
  // string.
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
    EXPECT_FALSE(r.credentials);
    // A substring match, so rows such as "only one of" can give just the telling part of a
    // message.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.text << " -> " << r.error;
    EXPECT_EQ(r.error.find(s), std::string::npos) << r.error;
  }
}

// Adds one source at a time to the same setup, so each changed result comes from the source just
// added or removed.
TEST_F(CredentialsEnv, EnvironmentComesBeforeTheDefaultProfile) {
  write(".aws/credentials", kFile);
  auto r = find_aws_credentials("");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.credentials->access_key_id, "AKIDDEFAULT");
  EXPECT_EQ(r.credentials->source, "profile 'default' of " + dir_ + "/.aws/credentials");

  ::setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  ::setenv("AWS_SESSION_TOKEN", "envtoken", 1);
  // The same call now gives a different answer, so the lookup must not cache what it found the
  // first time.
  r = find_aws_credentials("");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.credentials->access_key_id, "AKIDENV");
  EXPECT_EQ(r.credentials->secret_access_key, "envsecret");
  EXPECT_EQ(r.credentials->session_token, "envtoken");
  EXPECT_EQ(r.credentials->source, "the environment");

  // AWS_PROFILE does not outrank the key variables; a configured profile does.
  ::setenv("AWS_PROFILE", "ci", 1);
  EXPECT_EQ(find_aws_credentials("").credentials->access_key_id, "AKIDENV");
  // The argument beats the complete key pair that is still in the environment.
  r = find_aws_credentials("ci");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.credentials->access_key_id, "AKIDCI");

  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
  EXPECT_EQ(find_aws_credentials("").credentials->access_key_id, "AKIDCI");
}

// A half-set pair is reported by naming both variables, the one present and the one absent, so the
// user sees what to add.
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
  // The message gives the path that was tried, which here is the default one under HOME.
  EXPECT_EQ(r.error, "profile 'ci' not found: no file " + dir_ + "/.aws/credentials");
  ::setenv("AWS_PROFILE", "ci", 1);
  EXPECT_FALSE(find_aws_credentials("").ok);
  ::unsetenv("AWS_PROFILE");

  // Holds only ci and lies outside .aws, so finding AKIDOTHER proves that the variable chose the
  // file.
  const std::string other = write("elsewhere/creds", "[ci]\naws_access_key_id=AKIDOTHER\naws_secret_access_key=x\n");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", other.c_str(), 1);
  r = find_aws_credentials("ci");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.credentials->access_key_id, "AKIDOTHER");
  r = find_aws_credentials("nope");
  EXPECT_EQ(r.error, "profile 'nope' not found in " + other);
  EXPECT_FALSE(find_aws_credentials("").credentials);  // the file has no [default]

  // A file that cannot be read is an error, not a silent fall-through.
  if (::geteuid() != 0) {
    ::chmod(other.c_str(), 0);
    // A file that exists but cannot be opened fails the lookup even with no profile named. The
    // check is skipped for root, which can read it regardless of its mode.
    r = find_aws_credentials("");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot read the credentials file " + other), std::string::npos);
  }
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_ + "/big").c_str(), 1);
  // One comment line of 1 << 20 characters plus the header and newline puts the file just above 1
  // MiB, with nothing else wrong in it.
  write("big", "[default]\n" + std::string(1 << 20, '#') + "\n");
  r = find_aws_credentials("");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the credentials file " + dir_ + "/big is larger than 1 MiB");
}

TEST_F(CredentialsEnv, S3NamesResolveToSignedRequests) {
  using diskimage_remote::remote_request_auth;
  using diskimage_remote::remote_settings;
  using diskimage_remote::resolve_s3_name;
  const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  remote_settings settings;
  remote_request_auth out;
  // Unsigned without credentials.
  settings.s3_endpoint = "http://127.0.0.1:4568";
  ASSERT_EQ(resolve_s3_name("s3://bkt/dir/disk 1.img", settings, out), "");
  EXPECT_EQ(out.url, "http://127.0.0.1:4568/bkt/dir/disk%201.img");
  EXPECT_EQ(out.display_name, "s3://bkt/dir/disk 1.img");
  EXPECT_EQ(out.aws_sigv4, "");
  EXPECT_EQ(out.userpwd, "");
  EXPECT_TRUE(out.headers.empty());

  ::setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  settings = remote_settings{};
  settings.s3_region = "eu-north-1";
  ASSERT_EQ(resolve_s3_name("s3://bkt/k?x#y", settings, out), "");
  EXPECT_EQ(out.url, "https://bkt.s3.eu-north-1.amazonaws.com/k%3Fx%23y");
  // Shown by the one rule for every URL: without what follows '?' or '#'.
  EXPECT_EQ(out.display_name, "s3://bkt/k");
  EXPECT_EQ(out.aws_sigv4, "aws:amz:eu-north-1:s3");
  EXPECT_EQ(out.userpwd, "AKIDENV:envsecret");
  EXPECT_EQ(out.headers, std::vector<std::string>{"x-amz-content-sha256: " + empty_sha256});

  ::setenv("AWS_SESSION_TOKEN", "tok/en+=", 1);
  ASSERT_EQ(resolve_s3_name("s3://bkt/k", remote_settings{}, out), "");
  EXPECT_EQ(out.headers, (std::vector<std::string>{"x-amz-content-sha256: " + empty_sha256,
                                                   "x-amz-security-token: tok/en+="}));

  // Errors of every stage name the object, never the secret.
  struct Case { const char *name; remote_settings settings; const char *error; };
  remote_settings bad_region, bad_endpoint, bad_profile;
  bad_region.s3_region = "x:y";
  bad_endpoint.s3_endpoint = "ftp://h";
  bad_profile.s3_profile = "nope";
  const Case cases[] = {
      {"s3://b/k", {}, "s3://b/k: the S3 name has no valid bucket"},
      {"s3://id:envsecret@bkt/k", {}, "s3://bkt/k: the S3 name has no valid bucket"},
      {"s3://bkt/k", bad_region, "s3://bkt/k: the S3 region must be"},
      {"s3://bkt/k", bad_endpoint, "s3://bkt/k: the S3 endpoint must be"},
      {"s3://bkt/k", bad_profile, "s3://bkt/k: profile 'nope' not found"},
  };
  for (const Case &c : cases) {
    const std::string error = resolve_s3_name(c.name, c.settings, out);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(error.find("envsecret"), std::string::npos) << error;
  }
}

}  // namespace
