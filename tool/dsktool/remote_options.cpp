/*
 * Collects the remote options from the command line and passes them to the remote file table.
 * add_remote_options() binds each option to a field of one shared settings object, which the
 * parser fills. configure_remote_files() then turns that object into the table's own structure, so
 * it has to run after parsing and before the first remote open.
 */
#include "remote_options.h"

#include <cstdint>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "diskimage/remote/diskimage_remote.h"

namespace dsktool {

namespace {

// The table's options, its defaults as diskimage_remote_default_options()
// gives them (the one place they are set), with the strings owned here.
struct RemoteSettings {
  // Stays as the table gave it: the help texts quote it and configure_remote_files() starts from
  // it, while parsed values go to the fields below.
  diskimage_remote_options defaults{};
  bool insecure = false;
  std::string ca_file;
  uint32_t timeout_seconds = 0;
  uint32_t retries = 0;
  uint64_t readahead_bytes = 0;
  std::string s3_endpoint;
  std::string s3_region;
  bool s3_path_style = false;
  std::string s3_profile;

  // The numbers start at the table's defaults, so an option that is not given passes its default
  // on instead of 0.
  RemoteSettings() {
    diskimage_remote_default_options(&defaults);
    timeout_seconds = defaults.timeout_seconds;
    retries = defaults.retries;
    readahead_bytes = defaults.readahead_bytes;
  }
};

// Built on first use and kept until the program exits: the parser holds references to its fields,
// and the table is given pointers into its strings.
RemoteSettings &settings() {
  static RemoteSettings s;
  return s;
}

// "16M" for 16 MiB: sizes as the option takes them.
std::string size_text(uint64_t bytes) {
  // The largest unit that divides evenly wins: 16777216 is no multiple of 2^30 but is one of 2^20,
  // giving "16M", and 1572864 gives "1536K". Zero would divide by every unit, so it is excluded
  // and printed as "0".
  for (const auto &[unit, shift] : {std::pair{'G', 30}, std::pair{'M', 20}, std::pair{'K', 10}})
    if (bytes != 0 && bytes % (uint64_t{1} << shift) == 0) return std::to_string(bytes >> shift) + unit;
  return std::to_string(bytes);
}

// An empty string counts as not given. The pointer is borrowed and holds only while the string is
// unchanged.
const char *or_null(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

void add_remote_options(CLI::App *command) {
  RemoteSettings &s = settings();
  command->add_flag("--insecure", s.insecure,
                    "for https:// images: do not verify the server's certificate and host name "
                    "(default: verified)");
  command->add_option("--ca-file", s.ca_file,
                      "for https:// images: trust the certificate authorities of this PEM file instead "
                      "of the system's (default: the system's)");
  command->add_option("--url-timeout", s.timeout_seconds,
                      "for images named by URL: seconds one request may take before it fails and is "
                      "retried; with --url-retries also the time one read may take, retries included "
                      "(see the manual) (1 to 86400; default " + std::to_string(s.defaults.timeout_seconds) + ")")
      ->check(CLI::Range(1, 86400));
  command->add_option("--url-retries", s.retries,
                      "for images named by URL: attempts after the first for a request that failed "
                      "on the connection, a timeout or a server error (0 to 100; default " +
                          std::to_string(s.defaults.retries) + ")")
      ->check(CLI::Range(0, 100));
  // AsSizeValue(false) makes K 1024 rather than 1000, so "16K" is stored as 16384, in step with
  // the units size_text() prints.
  command->add_option("--readahead", s.readahead_bytes,
                      "for images named by URL: bytes fetched ahead of a sequential reader, per "
                      "file, with a unit (K, M, G); 0 turns it off (default " +
                          size_text(s.defaults.readahead_bytes) + ")")
      ->transform(CLI::AsSizeValue(false));
  command->add_option("--s3-endpoint", s.s3_endpoint,
                      "for s3:// images: the endpoint of an S3-compatible server, e.g. "
                      "http://127.0.0.1:9000 (default: AWS)");
  command->add_option("--s3-region", s.s3_region,
                      "for s3:// images: the region requests are signed for (default: AWS_REGION, "
                      "AWS_DEFAULT_REGION, else us-east-1)");
  command->add_flag("--s3-path-style", s.s3_path_style,
                    "for s3:// images: address the bucket in the path, endpoint/bucket/key (default: "
                    "in the host name)");
  command->add_option("--s3-profile", s.s3_profile,
                      "for s3:// images: the profile of ~/.aws/credentials (default: AWS_PROFILE, "
                      "else default)");
}

// The list has to match the add_option() calls above; the two flags are absent because they take
// no value. The whole word is compared, so "--ca-file=FILE" gives false.
bool remote_option_takes_value(std::string_view word) {
  for (const char *name : {"--ca-file", "--url-timeout", "--url-retries", "--readahead", "--s3-endpoint",
                           "--s3-region", "--s3-profile"})
    if (word == name) return true;
  return false;
}

void configure_remote_files() {
  const RemoteSettings &s = settings();
  // Starting from the defaults keeps the table's value in any field that has no option here.
  diskimage_remote_options options = s.defaults;
  options.insecure = s.insecure ? 1 : 0;
  options.ca_file = or_null(s.ca_file);
  options.timeout_seconds = s.timeout_seconds;
  options.retries = s.retries;
  options.readahead_bytes = s.readahead_bytes;
  options.s3_endpoint = or_null(s.s3_endpoint);
  options.s3_region = or_null(s.s3_region);
  options.s3_path_style = s.s3_path_style ? 1 : 0;
  options.s3_profile = or_null(s.s3_profile);
  diskimage_remote_configure(&options);
}

}  // namespace dsktool
