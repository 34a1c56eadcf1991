// The signing settings of an s3:// request, handed to libcurl as the remote
// table hands them, sign AWS's published example request ("GET Object" of
// the Signature Version 4 documentation for S3) to the published signature.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "diskimage/remote/remote_request.h"

namespace {

// Accepts one connection on 127.0.0.1, keeps the request head, answers 200.
class OneRequestServer {
 public:
  OneRequestServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneRequestServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // The request head; call after the client finished.
  std::string head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void serve() {
    // A client that never came (its test failed first) must not hang the test.
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 120000) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      head_.append(buffer, static_cast<size_t>(got));
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = ::write(fd, reply, sizeof reply - 1);
    ::close(fd);
  }
  int listener_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

// The value of header `name` (lower-case) in `head`, or "".
std::string header(const std::string &head, const std::string &name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const size_t colon = head.find(':', at);
    const size_t end = head.find("\r\n", at);
    if (colon == std::string::npos || colon > end) continue;
    std::string field = head.substr(at, colon - at);
    for (char &c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (field == name) return head.substr(colon + 2, end - colon - 2);
  }
  return {};
}

// Fetches `request` the way the remote table does, connecting to `port`
// whatever the URL's host, with `extra` headers first.
void fetch(const diskimage_remote::remote_request_auth &request, int port, const std::string &host_port,
           std::initializer_list<const char *> extra) {
  CURL *curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_slist *headers = nullptr;
  for (const char *h : extra) headers = curl_slist_append(headers, h);
  for (const std::string &h : request.headers) headers = curl_slist_append(headers, h.c_str());
  const std::string connect_to = host_port + ":127.0.0.1:" + std::to_string(port);
  curl_slist *connect = curl_slist_append(nullptr, connect_to.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, request.aws_sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, request.userpwd.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect);
  curl_easy_cleanup(curl);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
}

class S3Signing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_SHARED_CREDENTIALS_FILE"})
      ::unsetenv(v);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  }
};

TEST_F(S3Signing, CurlSignsThePublishedGetObjectExample) {
  ::setenv("AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", 1);
  // Virtual-hosted addressing over plain http gives the example's host,
  // examplebucket.s3.amazonaws.com, without a port.
  diskimage_remote::remote_settings settings;
  settings.s3_endpoint = "http://s3.amazonaws.com";
  diskimage_remote::remote_request_auth request;
  ASSERT_EQ(diskimage_remote::resolve_s3_name("s3://examplebucket/test.txt", settings, request), "");
  ASSERT_EQ(request.url, "http://examplebucket.s3.amazonaws.com/test.txt");
  OneRequestServer server;
  fetch(request, server.port(), "examplebucket.s3.amazonaws.com:80",
        {"x-amz-date: 20130524T000000Z", "Range: bytes=0-9"});
  const std::string head = server.head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /test.txt HTTP/1.1");
  EXPECT_EQ(header(head, "x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(header(head, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST_F(S3Signing, SessionTokenAndEncodedKeyAreSigned) {
  ::setenv("AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", 1);
  ::setenv("AWS_SESSION_TOKEN", "FwoGZXIvYXdzEXAMPLE+token/==", 1);
  OneRequestServer server;
  diskimage_remote::remote_settings settings;
  settings.s3_endpoint = "http://127.0.0.1:" + std::to_string(server.port());
  settings.s3_region = "eu-west-2";
  settings.s3_path_style = true;
  diskimage_remote::remote_request_auth request;
  ASSERT_EQ(diskimage_remote::resolve_s3_name("s3://bkt/dir/a b+c.img", settings, request), "");
  fetch(request, server.port(), "127.0.0.1:" + std::to_string(server.port()), {});
  const std::string head = server.head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /bkt/dir/a%20b%2Bc.img HTTP/1.1");
  EXPECT_EQ(header(head, "x-amz-security-token"), "FwoGZXIvYXdzEXAMPLE+token/==");
  const std::string auth = header(head, "authorization");
  EXPECT_NE(auth.find("/eu-west-2/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-security-token, Signature="),
            std::string::npos)
      << auth;
  EXPECT_EQ(auth.find("wJalrXUtnFEMI"), std::string::npos);
}

}  // namespace
