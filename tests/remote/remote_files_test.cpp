// The remote file table (diskimage_remote.h) against real servers: nginx
// over HTTP and HTTPS with a CA made for the test, and the suite's fault
// proxy in front of it, both started by tests/e2e/remote_servers.py.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diskimage/posix/diskimage_posix.h"
#include "diskimage/remote/diskimage_remote.h"

// POSIX leaves it to the program to declare this one. The server process is started with it, so it
// sees the test's environment as it is at that moment.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

constexpr uint64_t kMiB = 1024 * 1024;

// A fixed seed gives the same bytes on every run. Different seeds give files that differ nearly
// everywhere, so a read mixing two objects cannot pass for a right one.
Bytes noise(size_t n, uint32_t seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto &b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The temporary stream is closed at the end of its statement, before the time is set; a later
// flush would overwrite the mtime. The mtime matters because nginx builds its ETag from mtime and
// size, and the tests replace files by others of equal size.
void write_file(const fs::path &path, const Bytes &bytes, int64_t mtime) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// remote_servers.py as a child process: one JSON line of addresses, then a
// command per line on its standard input, an answer per line back.
class Servers {
 public:
  // Failures are not thrown: each leaves addresses_ something other than an object with "http",
  // and up() then returns false.
  explicit Servers(const fs::path &root) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends; the dup2 copies at 0
    // and 1 are exempt. If the child held its own copy of the writing end, closing to_ would never
    // give it an end of input, and the destructor would wait for ever.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // Named strings, because argv points into them until posix_spawn returns.
    const std::string script = REMOTE_SERVERS, python = PYTHON, dir = root.string();
    char *argv[] = {const_cast<char *>(python.c_str()), const_cast<char *>(script.c_str()),
                    const_cast<char *>(dir.c_str()), nullptr};
    // There is no PATH search here, so PYTHON has to be a path to the interpreter.
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
    // Waits until the child has printed its addresses or exited. Since the parent has closed its
    // copy of the child's output end, a child that failed to start or died gives end of file and
    // an empty line, not a hang.
    const std::string first = line();
    // With exceptions off, text that is not JSON gives a discarded value, which is no object, so
    // up() is false.
    if (!first.empty()) addresses_ = json::parse(first, nullptr, false);
  }

  ~Servers() {
    if (to_ != nullptr) std::fclose(to_);  // end of input stops the servers
    if (from_ != nullptr) std::fclose(from_);
    // The wait comes after the input is closed, as the child needs that to stop. Once it returns,
    // the server script has exited and its files can be removed.
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool up() const { return addresses_.is_object() && addresses_.contains("http"); }
  std::string error() const { return addresses_.is_object() ? addresses_.value("error", "") : "no answer"; }
  // This and the getters below index a const object, where the key must exist: call them only once
  // up() is true.
  std::string http() const { return addresses_["http"]; }
  std::string https() const { return addresses_["https"]; }
  std::string proxy() const { return addresses_["proxy"]; }
  std::string ca_file() const { return addresses_["ca_file"]; }
  std::string user() const { return addresses_["user"]; }
  std::string password() const { return addresses_["password"]; }

  // One line out, one line back, so calls must not overlap between threads. dump() escapes line
  // breaks inside strings and so stays on one line. The flush is needed because the pipe is
  // buffered: without it both sides would wait for each other.
  std::string command(const json &c) {
    std::fputs((c.dump() + "\n").c_str(), to_);
    std::fflush(to_);
    return line();
  }
  int requests(const std::string &path) { return std::stoi(command({{"op", "requests"}, {"path", path}})); }

 private:
  // Returns the text without its newline, or what came before the end of input; empty when the
  // child is gone or the pipe was never opened.
  std::string line() {
    std::string text;
    if (from_ == nullptr) return text;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') text.push_back(static_cast<char>(c));
    return text;
  }

  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
  json addresses_;
};

// Carries the table a file was opened with, so that the file is read, written and closed through
// the same one. unique_ptr does not call it for a null file, so a failed open needs no special
// case.
struct Closer {
  const diskimage_file_interface *table;
  void operator()(diskimage_file *f) const { table->close(f); }
};
using File = std::unique_ptr<diskimage_file, Closer>;

class RemoteFilesTest : public ::testing::Test {
 protected:
  static constexpr int64_t kMtime = 1700000000;

  void SetUp() override {
    // Loopback never goes through a proxy the environment may name.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // The process id keeps test processes running side by side out of each other's directory.
    root_ = fs::temp_directory_path() / ("remote-files-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    // 3 MiB + 12345 is twelve chunks of 256 KiB and a partial one, so reads to the end also cover
    // a short last chunk.
    small_ = noise(3 * kMiB + 12345, 1);
    // Same size as small_, so that a swap of the two cannot be noticed by length alone.
    other_ = noise(small_.size(), 2);
    big_ = noise(24 * kMiB, 3);
    write_file(root_ / "a.img", small_, kMtime);
    write_file(root_ / "b.img", other_, kMtime + 100);
    write_file(root_ / "big.img", big_, kMtime);
    servers_ = std::make_unique<Servers>(root_);
    // Skipping in SetUp keeps the test body from running; TearDown still runs and removes the
    // directory.
    if (!servers_->up()) GTEST_SKIP() << "servers did not start: " << servers_->error();
    diskimage_remote_default_options(&options_);
    // The option is a bare pointer and ca_file() returns a temporary, so the member string holds
    // the text for as long as options_ is used.
    options_.ca_file = ca_file_storage_.assign(servers_->ca_file()).c_str();
    options_.timeout_seconds = 60;
    options_.readahead_bytes = 4 * kMiB;
  }

  void TearDown() override {
    // Stops the servers and waits for them before their directory is removed.
    servers_.reset();
    fs::remove_all(root_);
  }

  // Opens `url` with the options as they are now; NULL on failure (the
  // reason is in diskimage_remote_last_error()).
  File open(const std::string &url, const char *mode = "rb") {
    // Options are applied anew at each open, so a test changes options_ and opens again; the
    // change needs no other call.
    EXPECT_EQ(diskimage_remote_configure(&options_), 0);
    const diskimage_file_interface *table = diskimage_remote_files(diskimage_posix_files());
    return File(table->open(url.c_str(), mode), Closer{table});
  }

  static Bytes read(const File &f, uint64_t offset, uint32_t count) {
    Bytes out(count);
    // The buffer is cut to the count the table returned: a short read gives a shorter vector, and
    // a failed one that returns 0 an empty vector. Comparing with slice() therefore checks length
    // and bytes together.
    out.resize(f.get_deleter().table->read(f.get(), offset, count, out.data()));
    return out;
  }

  // Reads the whole file in `piece`-byte reads; stops at the first short one.
  static Bytes read_all(const File &f, uint32_t piece) {
    Bytes out;
    for (;;) {
      // The next offset is what has been gathered so far. small_ in 65536-byte pieces takes 48
      // full reads and one of 12345 bytes. A failed read ends the loop as well, so callers must
      // compare the result with the whole file.
      const Bytes got = read(f, out.size(), piece);
      out.insert(out.end(), got.begin(), got.end());
      if (got.size() < piece) return out;
    }
  }

  static Bytes slice(const Bytes &b, uint64_t offset, uint64_t count) {
    // The offset is clamped first, or the subtraction below would wrap. With offset size - 10 and
    // count 4096 this gives 10 bytes; from the end on, none, as a read should.
    offset = std::min<uint64_t>(offset, b.size());
    count = std::min<uint64_t>(count, b.size() - offset);
    return Bytes(b.begin() + static_cast<ptrdiff_t>(offset), b.begin() + static_cast<ptrdiff_t>(offset + count));
  }

  fs::path root_;
  Bytes small_, other_, big_;
  std::unique_ptr<Servers> servers_;
  diskimage_remote_options options_{};
  std::string ca_file_storage_;
};

TEST_F(RemoteFilesTest, ReadsGiveTheObjectsBytesOverEveryTransport) {
  // Offsets are chosen around 256 KiB borders. For example, 3 * chunk - 1 with 2 * chunk + 2 bytes
  // takes the last byte of one chunk, two whole chunks and the first byte of a fourth. The others
  // end at, cross or start beyond the end of the file, or ask for nothing.
  const uint64_t chunk = 256 * 1024, size = small_.size();
  const struct {
    uint64_t offset;
    uint32_t count;
  } reads[] = {
      {0, 512},           {chunk - 100, 200},  {chunk, 1},    {3 * chunk - 1, 2 * chunk + 2},
      {size - 10, 10},    {size - 10, 4096},   {size, 10},    {size + kMiB, 10},
      {12345, 1000000},   {0, 0},
  };
  for (const std::string &base : {servers_->http(), servers_->https(), servers_->proxy()}) {
    SCOPED_TRACE(base);
    File f = open(base + "/a.img");
    ASSERT_TRUE(f) << diskimage_remote_last_error();
    EXPECT_STREQ(diskimage_remote_last_error(), "");
    for (const auto &r : reads) {
      SCOPED_TRACE(r.offset);
      EXPECT_EQ(read(f, r.offset, r.count), slice(small_, r.offset, r.count));
    }
    EXPECT_EQ(read_all(f, 65536), small_);
  }
}

TEST_F(RemoteFilesTest, FailuresNameTheUrlWithoutCredentialsOrQuery) {
  options_.retries = 1;
  int closed_port;
  {
    // Port 0 lets the system pick a free port. The socket never listens and is closed again, so
    // connections to that port are refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    closed_port = ntohs(a.sin_port);
    ::close(s);
  }
  const std::string host = servers_->http().substr(7);
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port);
  // s3:// names go to a closed port as well, signed with a key that must
  // never show.
  options_.s3_endpoint = refused.c_str();
  options_.s3_path_style = 1;
  options_.s3_region = "us-east-1";
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "s3cret-feed", 1);
  // The password, query values and secret key all contain "s3cret" or "feed", so two searches
  // below find a leak of any of them. Only the 404 text is compared whole; the other cases fix
  // just the URL at the start.
  const struct {
    std::string url;
    std::string starts;  // the whole message when `exact`
    bool exact;
  } cases[] = {
      {"http://reader:s3cret@" + host + "/missing.img?X-Amz-Signature=feed#x",
       "http://" + host + "/missing.img: HTTP 404 Not Found", true},
      {servers_->http() + "/", "http://" + host + "/: ", false},
      {"http://reader:s3cret@" + refused.substr(7) + "/a.img?token=feed", refused + "/a.img: ", false},
      {"s3://bucket/key", "s3://bucket/key: ", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_FALSE(open(c.url));
    const std::string error = diskimage_remote_last_error();
    if (c.exact) {
      EXPECT_EQ(error, c.starts);
    } else {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(error.rfind(c.starts, 0), 0u) << error;
    }
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
    EXPECT_EQ(error.find("feed"), std::string::npos);
  }
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
}

TEST_F(RemoteFilesTest, TlsIsVerifiedUnlessInsecure) {
  options_.ca_file = nullptr;  // the system's authorities do not know the test CA
  options_.retries = 0;
  EXPECT_FALSE(open(servers_->https() + "/a.img"));
  const std::string error = diskimage_remote_last_error();
  EXPECT_EQ(error.rfind(servers_->https() + "/a.img: ", 0), 0u) << error;
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;

  // ca_file is still null, so the success below comes from this option alone.
  options_.insecure = 1;
  File f = open(servers_->https() + "/a.img");
  ASSERT_TRUE(f) << diskimage_remote_last_error();
  EXPECT_EQ(read(f, 1000, 5000), slice(small_, 1000, 5000));
}

TEST_F(RemoteFilesTest, RemoteNamesOpenOnlyForReadingAndOtherNamesGoToTheFallback) {
  for (const char *mode : {"rb+", "wb"}) {
    EXPECT_FALSE(open(servers_->http() + "/a.img", mode));
    EXPECT_EQ(std::string(diskimage_remote_last_error()),
              servers_->http() + "/a.img: a remote image opens only for reading");
  }
  const std::string local = (root_ / "local.bin").string();
  {
    File w = open(local, "wb");
    ASSERT_TRUE(w);
    EXPECT_EQ(w.get_deleter().table->write(w.get(), 0, 4, "abcd"), 4u);
    EXPECT_EQ(w.get_deleter().table->sync(w.get()), 0);
  }
  File r = open(local);
  ASSERT_TRUE(r);
  EXPECT_EQ(read(r, 1, 10), (Bytes{'b', 'c', 'd'}));
  {
    // The truncate operation cuts a local file opened after it was set
    // through the fallback's, never a remote object; a new fallback
    // forgets it.
    r.reset();  // its image lock would refuse a writer's open
    const diskimage_file_interface *table = diskimage_remote_files(diskimage_posix_files());
    const diskimage_truncate_fn cut = diskimage_remote_truncate_op(diskimage_posix_truncate);
    ASSERT_NE(cut, nullptr);
    diskimage_file *w = table->open(local.c_str(), "rb+");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(cut(w, 2), 0);
    table->close(w);
    EXPECT_EQ(fs::file_size(local), 2u);
    diskimage_file *remote = table->open((servers_->http() + "/a.img").c_str(), "rb");
    ASSERT_NE(remote, nullptr);
    EXPECT_NE(cut(remote, 0), 0);
    table->close(remote);
    diskimage_remote_files(diskimage_posix_files());
    w = table->open(local.c_str(), "rb+");
    ASSERT_NE(w, nullptr);
    EXPECT_NE(cut(w, 0), 0);
    table->close(w);
    EXPECT_EQ(fs::file_size(local), 2u);
    EXPECT_EQ(diskimage_remote_truncate_op(nullptr), nullptr);
  }

  EXPECT_EQ(diskimage_remote_is_url("HTTPS://x/y"), 1);
  EXPECT_EQ(diskimage_remote_is_url("s3://b/k"), 1);
  EXPECT_EQ(diskimage_remote_is_url("/srv/http://x"), 0);
  const diskimage_file_interface *alone = diskimage_remote_files(nullptr);
  EXPECT_EQ(alone->open(local.c_str(), "rb"), nullptr);
  diskimage_remote_files(diskimage_posix_files());
}

// As for curl: http_proxy names the proxy, and credentials come from the
// URL or from ~/.netrc.
TEST_F(RemoteFilesTest, ProxiesAndNetrcWorkAsForCurl) {
  options_.retries = 0;
  ::setenv("http_proxy", servers_->proxy().c_str(), 1);
  {
    // Names under .invalid never resolve, so this open can succeed only through the proxy. The
    // variable is removed before the assertion, which would otherwise return with it still set.
    File f = open("http://disk.invalid/a.img");  // only the proxy knows this host
    ::unsetenv("http_proxy");
    ASSERT_TRUE(f) << diskimage_remote_last_error();
    EXPECT_EQ(read(f, 5000, 300000), slice(small_, 5000, 300000));
    // One request for the open and at least one for the data.
    EXPECT_GE(servers_->requests("/a.img"), 2);
  }
  const std::string host = servers_->http().substr(7);
  const std::string private_url = servers_->http() + "/private/a.img";
  EXPECT_FALSE(open(private_url));
  EXPECT_EQ(std::string(diskimage_remote_last_error()), private_url + ": HTTP 401 Unauthorized");
  EXPECT_TRUE(open("http://" + servers_->user() + ":" + servers_->password() + "@" + host + "/private/a.img"))
      << diskimage_remote_last_error();

  const char *home = std::getenv("HOME");
  // A copy, because setenv may invalidate the pointer from getenv; after that, home is only tested
  // for null.
  const std::string saved = home != nullptr ? home : "";
  std::ofstream(root_ / ".netrc") << "machine 127.0.0.1 login " << servers_->user() << " password "
                                  << servers_->password() << "\n";
  ::chmod((root_ / ".netrc").c_str(), 0600);
  ::setenv("HOME", root_.c_str(), 1);
  // The same URL that just gave 401: only the .netrc found through HOME can make the difference.
  // HOME is put back before the assertion may leave the test.
  File f = open(private_url);
  if (home != nullptr) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_TRUE(f) << diskimage_remote_last_error();
  EXPECT_EQ(read(f, 0, 1000), slice(small_, 0, 1000));
}

// A sequential reader is served by read-ahead ranges: the requests stay
// within 2 x size / read-ahead; without read-ahead, neighbouring small reads
// still share one range per chunk.
TEST_F(RemoteFilesTest, SequentialReadsTakeFewLargeRanges) {
  const std::string url = servers_->proxy() + "/big.img";
  File f = open(url);
  ASSERT_TRUE(f) << diskimage_remote_last_error();
  EXPECT_EQ(read_all(f, 64 * 1024), big_);
  const int with_ahead = servers_->requests("/big.img");
  // 24 MiB in 4 MiB ranges is 6, so at most 13 requests, the first being the open.
  EXPECT_LE(with_ahead, 1 + 2 * static_cast<int>(big_.size() / options_.readahead_bytes));
  // Closed before the counters are reset, so that no transfer of this file is counted for the
  // next.
  f.reset();

  servers_->command({{"op", "reset"}});
  options_.readahead_bytes = 0;
  File g = open(url);
  ASSERT_TRUE(g);
  EXPECT_EQ(read_all(g, 4096), big_);
  // Exact here: 96 chunks and the open make 97 requests, though 64 reads of 4096 bytes fall in
  // each chunk.
  EXPECT_EQ(servers_->requests("/big.img"), 1 + static_cast<int>(big_.size() / (256 * 1024)));
}

// Serve's workers read one file from many threads: interleaved sequential
// streams and scattered reads, every byte checked.
TEST_F(RemoteFilesTest, ManyThreadsReadOneFileAtOnce) {
  options_.readahead_bytes = 2 * kMiB;
  File f = open(servers_->http() + "/big.img");
  ASSERT_TRUE(f) << diskimage_remote_last_error();
  constexpr int kThreads = 8;
  // int and not bool: threads write neighbouring elements at once, which vector<bool> does not
  // allow because it packs them into shared words.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t));
      const uint64_t size = big_.size();
      if (t % 2 == 0) {  // a stream through an eighth of the file and on
        // Steps of 48 KiB do not divide a chunk: the sixth read of the first stream starts at 240
        // KiB and crosses the border at 256 KiB.
        for (uint64_t at = size / kThreads * static_cast<uint64_t>(t); at < size; at += 48 * 1024)
          wrong[t] += read(f, at, 48 * 1024) != slice(big_, at, 48 * 1024);
      } else {
        for (int i = 0; i < 200; ++i) {
          const uint64_t at = rng() % size;
          // Up to 600 KiB, so one read may touch four chunks. Reads that run past the end are cut
          // short, and slice() cuts the expected bytes in the same way.
          const uint32_t n = static_cast<uint32_t>(1 + rng() % (600 * 1024));
          wrong[t] += read(f, at, n) != slice(big_, at, n);
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Copying clients with several connections read one file as interleaved
// sequential streams, each through its own part of it: the read-ahead of one
// stream must survive the others' (and stop where another stream began), so
// the whole file is fetched about once, in ranges near the read-ahead size.
TEST_F(RemoteFilesTest, InterleavedStreamsFetchTheFileOnce) {
  struct Case {
    int threads;
    uint64_t readahead;
  };
  // The parts are 6, 3 and 1.5 MiB. In the last case a part is smaller than the read-ahead, so a
  // stream that did not stop at its neighbour's start would fetch bytes twice.
  for (const Case c : {Case{4, 2 * kMiB}, Case{8, 4 * kMiB}, Case{16, 2 * kMiB}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads");
    servers_->command({{"op", "reset"}});
    // Byte and line counts of the log are taken as a baseline after the reset and allowed for
    // below, so that only this case's transfers count.
    const std::string before = servers_->command({{"op", "log_bytes"}, {"path", "/big.img"}});
    const int64_t bytes_before = std::stoll(before);
    const int lines_before = std::stoi(servers_->command({{"op", "log_requests"}, {"path", "/big.img"}}));
    options_.readahead_bytes = c.readahead;
    File f = open(servers_->proxy() + "/big.img");
    ASSERT_TRUE(f) << diskimage_remote_last_error();
    const uint64_t part = big_.size() / static_cast<uint64_t>(c.threads);
    std::vector<Bytes> got(static_cast<size_t>(c.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        const uint64_t from = part * static_cast<uint64_t>(t);
        for (uint64_t at = from; at < from + part; at += 64 * 1024) {
          const Bytes piece = read(f, at, static_cast<uint32_t>(std::min<uint64_t>(64 * 1024, from + part - at)));
          got[static_cast<size_t>(t)].insert(got[static_cast<size_t>(t)].end(), piece.begin(), piece.end());
        }
      });
    }
    for (auto &t : threads) t.join();
    f.reset();  // every transfer has ended, so the proxy has seen every request
    for (int t = 0; t < c.threads; ++t)
      EXPECT_TRUE(got[static_cast<size_t>(t)] == slice(big_, part * static_cast<uint64_t>(t), part)) << "thread " << t;

    const int requests = servers_->requests("/big.img");
    const int64_t fetched =
        std::stoll(servers_->command(
            {{"op", "log_bytes"}, {"path", "/big.img"}, {"at_least", lines_before + requests}})) -
        bytes_before;
    const auto size = static_cast<int64_t>(big_.size());
    EXPECT_GE(fetched, size);
    // A tenth more than the file is allowed for overlap between streams.
    EXPECT_LE(fetched, size + size / 10);
    // The limits come to 29, 21 and 41 requests: the open, two per read-ahead range, and one more
    // per thread.
    EXPECT_LE(requests, 1 + 2 * static_cast<int>(big_.size() / c.readahead) + c.threads);
  }
}

// Faults and a change of the object while many threads read: every read
// gives the right bytes or fails; once the object changed, every read fails.
TEST_F(RemoteFilesTest, ManyReadersThroughFaultsAndAChange) {
  options_.retries = 8;
  options_.readahead_bytes = 1 * kMiB;
  const std::string url = servers_->proxy() + "/big.img";
  constexpr int kThreads = 6;
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "the object changes" : "faults only");
    servers_->command({{"op", "reset"}});
    File f = open(url);
    ASSERT_TRUE(f) << diskimage_remote_last_error();
    // Set after the open, so the faults fall on the reads.
    for (const char *kind : {"drop", "status503", "truncate"})
      servers_->command({{"op", "fault"}, {"kind", kind}, {"count", 4}, {"skip", 3}});
    std::vector<int> wrong(kThreads, 0), failed(kThreads, 0);
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const uint64_t size = big_.size(), piece = 40 * 1024;
        for (uint64_t at = size / kThreads * static_cast<uint64_t>(t); at < size; at += piece) {
          // fetch_add returns the old count, so exactly one thread, the one making the 61st read,
          // sends the swap. The command pipe thus has a single user while the threads run.
          if (change && reads.fetch_add(1) == 60)
            servers_->command({{"op", "swap"}, {"path", "/big.img"}, {"to", "/a.img"}});
          const Bytes got = read(f, at, static_cast<uint32_t>(piece));
          // A short read is a failure, unless it is short because the file ends. It is tolerated
          // only with the message about a changed object; any other counts as wrong too.
          if (got.size() < std::min<uint64_t>(piece, size - at)) {
            ++failed[t];
            const std::string error = diskimage_remote_last_error();
            wrong[t] += error.rfind(url + ": the object changed", 0) != 0;
          }
          // The bytes before a failure are checked as well: a short result must still be a right
          // prefix.
          wrong[t] += got != slice(big_, at, got.size());
        }
      });
    }
    for (auto &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(wrong[t], 0) << "thread " << t;
      if (!change) {
        EXPECT_EQ(failed[t], 0) << "thread " << t;
      }
    }
    if (change) {
      EXPECT_EQ(read(f, 0, 100), Bytes{});
    }
  }
}

// Every fault of the proxy ends in the right bytes after a retry, or in an
// error that names the URL and the trouble; never in other bytes.
TEST_F(RemoteFilesTest, FaultsEndInTheRightBytesOrAClearError) {
  options_.readahead_bytes = 1 * kMiB;
  const struct {
    const char *kind;
    int count;
    double seconds;
    const char *error;  // NULL: the bytes arrive after retries
    // The options the file opens with; a delay waits out the timeout of
    // each attempt, so those rows take short ones.
    uint32_t timeout_seconds = 4;
    uint32_t retries = 3;
  } faults[] = {
      {"drop", 3, 0, nullptr},
      // A 206 whose Content-Length is short of its Content-Range: tried once
      // more, then refused.
      {"truncate", 1, 0, nullptr},
      {"truncate", 3, 0, "bytes of its Content-Range after 2 attempts"},
      {"status503", 3, 0, nullptr},
      {"delay", 1, 10, nullptr, 2},
      {"drop", 1000, 0, " after "},
      {"status503", 1000, 0, "HTTP 503 Service Unavailable after 4 attempts"},
      // A body longer than its range is a protocol error: tried once more.
      {"overlong", 1, 0, nullptr},
      {"overlong", 1000, 0, "bytes of its Content-Range after 2 attempts"},
      {"no_range", 1, 0, "does not answer range requests (HTTP 200"},
      {"delay", 1000, 10, "no complete answer in ", 2, 1},
      {"status404", 1, 0, "HTTP 404 Not Found"},  // at once: a retry would have worked
      {"shifted_range", 1, 0, "the server answered bytes "},
  };
  const std::string url = servers_->proxy() + "/a.img";
  for (const auto &fault : faults) {
    SCOPED_TRACE(std::string(fault.kind) + " x" + std::to_string(fault.count));
    servers_->command({{"op", "reset"}});
    options_.timeout_seconds = fault.timeout_seconds;
    options_.retries = fault.retries;
    File f = open(url);
    ASSERT_TRUE(f) << diskimage_remote_last_error();
    servers_->command({{"op", "fault"}, {"kind", fault.kind}, {"count", fault.count},
                       {"seconds", fault.seconds}, {"path", "/a.img"}});
    const Bytes got = read_all(f, 100000);
    const std::string error = diskimage_remote_last_error();
    EXPECT_EQ(got, slice(small_, 0, got.size()));  // whatever arrived is right
    if (fault.error == nullptr) {
      EXPECT_EQ(got.size(), small_.size()) << error;
      EXPECT_EQ(error, "");
    } else {
      EXPECT_LT(got.size(), small_.size());
      EXPECT_EQ(error.rfind(url + ": ", 0), 0u) << error;
      EXPECT_NE(error.find(fault.error), std::string::npos) << error;
      if (fault.count == 1) {
        EXPECT_EQ(error.find(" after "), std::string::npos) << error;
      }
    }
  }
}

// The object replaced while open -- by the proxy answering from another
// version, on the server's disk, or behind a server that ignores If-Match
// -- fails the reads that see it, and every read after; bytes of the other
// version never come back.
TEST_F(RemoteFilesTest, AnObjectChangedWhileOpenFailsItsReads) {
  // With read-ahead, the range read after the change might already have been fetched before it.
  options_.readahead_bytes = 0;
  enum change { swapped, on_disk, unconditional };
  for (const change how : {swapped, on_disk, unconditional}) {
    SCOPED_TRACE(how == swapped ? "swapped by the proxy" : how == on_disk ? "replaced on disk"
                                                                          : "If-Match ignored");
    // Puts back what the on_disk round replaced, with the same mtime, so each round starts from
    // the same object.
    write_file(root_ / "a.img", small_, kMtime);
    servers_->command({{"op", "reset"}});
    const std::string url = servers_->proxy() + "/a.img";
    File f = open(url);
    ASSERT_TRUE(f) << diskimage_remote_last_error();
    EXPECT_EQ(read(f, 0, 1000), slice(small_, 0, 1000));
    if (how == on_disk) write_file(root_ / "a.img", other_, kMtime + 200);
    else servers_->command({{"op", "swap"}, {"path", "/a.img"}, {"to", "/b.img"}});
    if (how == unconditional)
      servers_->command({{"op", "fault"}, {"kind", "no_precondition"}, {"count", 1000}});
    // This range lies in another chunk than the first 1000 bytes, so it needs a new request, which
    // meets the changed object.
    EXPECT_EQ(read(f, kMiB, 1000), Bytes{});
    const std::string error = diskimage_remote_last_error();
    EXPECT_EQ(error.rfind(url + ": the object changed on the server while open", 0), 0u) << error;
    if (how == unconditional) {
      // With the precondition ignored the server sends data as usual, so the change has to be
      // found from the ETag of the answer.
      EXPECT_NE(error.find("ETag differs"), std::string::npos) << error;
    }
    EXPECT_EQ(read(f, 0, 1000), Bytes{});  // even what is cached
    // The first message is kept, so later failures still tell the original cause.
    EXPECT_EQ(std::string(diskimage_remote_last_error()), error);
  }
}

// The library reads a packed image through the table: the same sectors
// from the URL as from the local file.
TEST_F(RemoteFilesTest, TheLibraryReadsAnImageFromAUrl) {
  const fs::path raw = root_ / "disk.raw", packed = root_ / "disk.img";
  Bytes disk = noise(4 * kMiB, 7);
  // The second MiB is zeros, so the image has both noise and an empty stretch to give back.
  std::fill(disk.begin() + kMiB, disk.begin() + 2 * kMiB, 0);
  write_file(raw, disk, kMtime);
  // From here on the library does its file access through this table; the local names used for
  // packing go to the POSIX fallback.
  diskimage_remote_install(diskimage_posix_files());
  diskimage_header t{};
  t.compression = DISKIMAGE_COMPRESSION_ZLIB;
  t.block_size = 128;
  t.cylinders = 8;
  t.heads = 16;
  t.sectors = 64;  // 8 x 16 x 64 sectors = 4 MiB
  ASSERT_EQ(diskimage_compress(raw.c_str(), 0, packed.c_str(), &t, nullptr, nullptr), DISKIMAGE_ERR_NONE);
  ASSERT_EQ(diskimage_remote_configure(&options_), 0);
  diskimage_handle *h = diskimage_open((servers_->https() + "/disk.img").c_str(), 0, nullptr);
  ASSERT_NE(h, nullptr) << diskimage_remote_last_error();
  ASSERT_EQ(diskimage_disk_size(h), disk.size());
  Bytes got(disk.size());
  EXPECT_EQ(diskimage_pread(h, got.data(), got.size(), 0), got.size());
  EXPECT_EQ(got, disk);
  // Asking for a writable handle must fail, as remote names open only for reading.
  EXPECT_EQ(diskimage_open((servers_->https() + "/disk.img").c_str(), 1, nullptr), nullptr);
  // Handles are closed while the table and the servers are still there; only then is the library's
  // file interface reset for later tests.
  diskimage_close_all();
  diskimage_set_file_interface(nullptr);
}

}  // namespace
