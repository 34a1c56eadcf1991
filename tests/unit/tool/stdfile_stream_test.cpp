// The standard-file read operation on a source that cannot seek: offsets
// served in order from the stream, partial reads taken until the count is
// complete, the head readable again, a second open of the same pipe the
// same record, and only end of input ending it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/stdfile.h"

namespace {

std::vector<uint8_t> pattern(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
  return v;
}

// A pipe fed by a thread in small pieces (so that reads come back partial).
struct FedPipe {
  int fds[2] = {-1, -1};
  std::thread feeder;
  explicit FedPipe(const std::vector<uint8_t> &data) {
    EXPECT_EQ(::pipe(fds), 0);
    feeder = std::thread([this, &data] {
      for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min<std::size_t>(1000, data.size() - at);
        const ssize_t w = ::write(fds[1], data.data() + at, n);
        if (w <= 0) break;
        at += static_cast<std::size_t>(w);
      }
      ::close(fds[1]);
    });
  }
  ~FedPipe() {
    feeder.join();
    ::close(fds[0]);
  }
  std::string name() const { return "/proc/self/fd/" + std::to_string(fds[0]); }
};

TEST(StdfileStream, InOrderOffsetsHeadAgainAndEndOfInput) {
  const std::vector<uint8_t> data = pattern(300000);
  FedPipe pipe(data);
  diskimage_file *look = stdfile_open(pipe.name().c_str(), "rb");
  ASSERT_NE(look, nullptr);
  uint64_t taken = 1;
  ASSERT_TRUE(stdfile_stream_taken(look, &taken));
  EXPECT_EQ(taken, 0u);
  // A tool looks at the start ...
  std::vector<uint8_t> buf(8192);
  ASSERT_EQ(stdfile_read(look, 0, 76, buf.data()), 76u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 76, data.begin()));
  // ... then the library opens the same pipe again and reads from 0.
  diskimage_file *lib = stdfile_open(pipe.name().c_str(), "rb");
  ASSERT_EQ(lib, look);
  ASSERT_EQ(stdfile_read(lib, 0, 4096, buf.data()), 4096u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4096, data.begin()));
  // A gap is skipped; a read behind the kept head cannot be served.
  ASSERT_EQ(stdfile_read(lib, 100000, 8192, buf.data()), 8192u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 100000));
  EXPECT_EQ(stdfile_read(lib, 90000, 16, buf.data()), 0u);
  ASSERT_EQ(stdfile_read(lib, 1000, 16, buf.data()), 16u);  // still in the head
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 16, data.begin() + 1000));
  // The end of input makes the last read short, and later ones empty.
  ASSERT_EQ(stdfile_read(lib, 296000, 8192, buf.data()), 4000u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4000, data.begin() + 296000));
  EXPECT_EQ(stdfile_read(lib, 300000, 10, buf.data()), 0u);
  EXPECT_EQ(stdfile_read_errno(lib), 0);
  stdfile_close(lib);
  ASSERT_TRUE(stdfile_stream_taken(look, &taken));  // still open once
  EXPECT_EQ(taken, 300000u);
  stdfile_close(look);
}

TEST(StdfileStream, RegularFileIsNotAStream) {
  char name[] = "/tmp/stdfile-stream-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  diskimage_file *f = stdfile_open(name, "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(stdfile_stream_taken(f, nullptr));
  char out[3] = {};
  EXPECT_EQ(stdfile_read(f, 1, 2, out), 2u);
  EXPECT_EQ(std::string(out, 2), "bc");
  stdfile_close(f);
  ::unlink(name);
}

}  // namespace
