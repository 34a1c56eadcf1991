// s3:// names: parsing, key encoding, regions and the URLs they map to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diskimage/remote/s3_location.h"

namespace {

using diskimage_remote::parse_s3_name;
using diskimage_remote::S3Addressing;
using diskimage_remote::S3Object;

TEST(S3Location, ParsesBucketAndKey) {
  struct Case { const char *name, *bucket, *key; };
  // The scheme matches in either case, and the key is taken as it stands, including '?', '#' and
  // double slashes. "..a" and "..." are ordinary names; only whole "." and ".." segments are
  // refused.
  const Case cases[] = {
      {"s3://bucket/disk.img", "bucket", "disk.img"},
      {"S3://bucket/disk.img", "bucket", "disk.img"},
      {"s3://my-bucket.2024/vm/base/disk.img", "my-bucket.2024", "vm/base/disk.img"},
      {"s3://abc/a b+c%d&e=f?g#h", "abc", "a b+c%d&e=f?g#h"},
      {"s3://abc/dir//x/", "abc", "dir//x/"},
      {"s3://abc/..a/.b./...", "abc", "..a/.b./..."},
      {"s3://abc/\xc3\xa4pfel.img", "abc", "\xc3\xa4pfel.img"},
  };
  for (const Case &c : cases) {
    // Starts non-empty so that the check below proves that success clears an old message.
    std::string error = "stale";
    const auto object = parse_s3_name(c.name, error);
    ASSERT_TRUE(object) << c.name << ": " << error;
    EXPECT_EQ(object->bucket, c.bucket) << c.name;
    EXPECT_EQ(object->key, c.key) << c.name;
    EXPECT_EQ(error, "");
  }
}

TEST(S3Location, RefusesBadNamesWithoutQuotingThem) {
  struct Case { std::string name; const char *reason; };
  // The length rows sit just outside the limits: a bucket of 2 or 64 characters and a key of 1025.
  // The address row is refused although its characters are all allowed in a bucket name.
  const Case cases[] = {
      {"https://bucket/key", "must start with s3://"},
      {"s3://", "no valid bucket"},
      {"s3://bucket", "no object key"},
      {"s3://bucket/", "no object key"},
      {"s3://ab/key", "no valid bucket"},
      {"s3://" + std::string(64, 'b') + "/key", "no valid bucket"},
      {"s3://Bucket/key", "no valid bucket"},
      {"s3://bu_cket/key", "no valid bucket"},
      {"s3://-bucket/key", "no valid bucket"},
      {"s3://bucket-/key", "no valid bucket"},
      {"s3://buc..ket/key", "no valid bucket"},
      {"s3://buc.-ket/key", "no valid bucket"},
      {"s3://192.168.1.10/key", "no valid bucket"},
      {"s3://user:secret@bucket/key", "no valid bucket"},
      {"s3://bucket/" + std::string(1025, 'k'), "longer than 1024"},
      {"s3://bucket/a\nb", "control character"},
      {"s3://bucket/a\x7f", "control character"},
      {"s3://bucket/a/../b", "\"..\" segment"},
      {"s3://bucket/./b", "\"..\" segment"},
      {"s3://bucket/a/.", "\"..\" segment"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(parse_s3_name(c.name, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << " -> " << error;
    // Matters for the row with "user:secret@", where quoting the name would expose the password.
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

TEST(S3Location, EncodesKeysAsTheSignatureCanonicalisesThem) {
  struct Case { const char *key, *encoded; };
  // Letters, digits, '-', '_', '.', '~' and '/' pass through. Other bytes are encoded singly with
  // uppercase hex, so the two-byte UTF-8 letter gives %C3%A4. A signature computed over a
  // different spelling would not match.
  const Case cases[] = {
      {"plain/Key-1_2.3~4", "plain/Key-1_2.3~4"},
      {"a b", "a%20b"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"100%.img", "100%25.img"},
      {"q?f#x", "q%3Ff%23x"},
      {"dir//x/", "dir//x/"},
      {"*'()!$,;:@", "%2A%27%28%29%21%24%2C%3B%3A%40"},
      {"\xc3\xa4", "%C3%A4"},
  };
  for (const Case &c : cases) EXPECT_EQ(diskimage_remote::s3_encode_key(c.key), c.encoded) << c.key;
}

TEST(S3Location, MapsToAwsAndOverriddenEndpoints) {
  // path_style is what the caller asks for, while forced is what the result must report. They
  // differ when the bucket cannot be a host label.
  struct Case { const char *bucket, *key, *endpoint; bool path_style; const char *url; bool forced; };
  // With an IP address or a dotted bucket the bucket moves into the path even when path_style is
  // false. A trailing slash on the endpoint is dropped, a path such as /s3 is kept as a prefix,
  // and "HTTPS" comes out in lower case.
  const Case cases[] = {
      {"bkt", "a b/c.img", "", false, "https://bkt.s3.eu-west-1.amazonaws.com/a%20b/c.img", false},
      {"bkt", "c.img", "", true, "https://s3.eu-west-1.amazonaws.com/bkt/c.img", true},
      // A dotted bucket would not match the certificate as a host label.
      {"my.bkt", "c.img", "", false, "https://s3.eu-west-1.amazonaws.com/my.bkt/c.img", true},
      {"bkt", "c.img", "http://127.0.0.1:4568", false, "http://127.0.0.1:4568/bkt/c.img", true},
      {"bkt", "c.img", "http://[::1]:4568/", false, "http://[::1]:4568/bkt/c.img", true},
      {"bkt", "c.img", "HTTPS://store.example:9000/", false, "https://bkt.store.example:9000/c.img", false},
      {"bkt", "c.img", "https://store.example/s3/", true, "https://store.example/s3/bkt/c.img", true},
      {"bkt", "c.img", "http://localhost", true, "http://localhost/bkt/c.img", true},
  };
  std::string error;
  // Regions in China use a different domain suffix, so this case stands outside the table, which
  // fixes the region to eu-west-1.
  EXPECT_EQ(diskimage_remote::s3_object_url(S3Object{"bkt", "k"}, S3Addressing{"", "cn-north-1", false}, error)->url,
            "https://bkt.s3.cn-north-1.amazonaws.com.cn/k");
  for (const Case &c : cases) {
    const auto url = diskimage_remote::s3_object_url(S3Object{c.bucket, c.key},
                                                      S3Addressing{c.endpoint, "eu-west-1", c.path_style}, error);
    ASSERT_TRUE(url) << c.endpoint << ": " << error;
    EXPECT_EQ(url->url, c.url);
    EXPECT_EQ(url->path_style, c.forced) << c.url;
  }
}

TEST(S3Location, RefusesEndpointsThatAreNotPlainServerUrls) {
  // Ports 0 and 65536 lie just outside the valid range. A query, fragment or user part is refused
  // because bucket and key are appended to the endpoint.
  const char *endpoints[] = {
      "127.0.0.1:4568",          "ftp://host",           "http://",
      "http://:80",              "http://host:0",        "http://host:65536",
      "http://host:8x",          "http://host:",         "http://user:pw@host",
      "http://host/?x=1",        "http://host/#f",       "http://ho st",
      "http://[::1",             "http://[zz]:1",        "http://host/a b",
  };
  for (const char *endpoint : endpoints) {
    std::string error;
    EXPECT_FALSE(diskimage_remote::s3_object_url(S3Object{"bkt", "k"}, S3Addressing{endpoint, "us-east-1", true},
                                                  error))
        << endpoint;
    EXPECT_NE(error.find("S3 endpoint"), std::string::npos) << error;
    // Guards the "user:pw@host" row: the error may name the setting but not its password.
    EXPECT_EQ(error.find("pw"), std::string::npos) << error;
  }
}

TEST(S3Location, RegionComesFromSettingsThenEnvironment) {
  ::unsetenv("AWS_REGION");
  ::unsetenv("AWS_DEFAULT_REGION");
  std::string error;
  // With neither a setting nor a variable the region falls back to us-east-1.
  EXPECT_EQ(diskimage_remote::s3_region("", error), "us-east-1");
  ::setenv("AWS_DEFAULT_REGION", "eu-central-1", 1);
  EXPECT_EQ(diskimage_remote::s3_region("", error), "eu-central-1");
  ::setenv("AWS_REGION", "ap-south-2", 1);
  // Both variables are set at this point, so AWS_REGION ranks above AWS_DEFAULT_REGION.
  EXPECT_EQ(diskimage_remote::s3_region("", error), "ap-south-2");
  EXPECT_EQ(diskimage_remote::s3_region("us-west-2", error), "us-west-2");
  // The region goes into curl's "aws:amz:REGION:s3": no ':' may slip in.
  for (const char *bad : {"us-east-1:x", "US-EAST-1", "eu west", "r\n"}) {
    // AWS_REGION still holds a valid region here. The refusal shows that a bad setting is an error
    // and is not replaced by the environment.
    EXPECT_FALSE(diskimage_remote::s3_region(bad, error)) << bad;
    EXPECT_NE(error.find("region"), std::string::npos);
  }
  ::unsetenv("AWS_REGION");
  ::unsetenv("AWS_DEFAULT_REGION");
}

}  // namespace
