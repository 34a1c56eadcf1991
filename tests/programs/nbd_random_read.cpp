// nbd_random_read: a minimal network block device client that reads 4 KiB
// at random 4 KiB-aligned offsets, one request at a time, for checking a
// server's data and measuring its random-read rate.
//
//   nbd_random_read ADDRESS COUNT [SEED [RAW]]
//
// ADDRESS is a Unix-domain socket path (containing a '/') or HOST:PORT.
// The client negotiates the default export with the fixed newstyle
// handshake and GO, using simple replies.  With RAW, every block read is
// compared with the same bytes of that file.  Prints one line:
//   reads=N seconds=S reads_per_second=R size=BYTES
// Exit status: 0 on success; 1 when the server misbehaved, an error came
// back or a comparison failed (with a note on standard error); 2 for a
// usage error.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Numbers fixed by the NBD protocol. They travel big-endian, so they go through put_be and load_be
// rather than being copied from memory.
constexpr uint64_t kInitMagic = 0x4e42444d41474943ULL;
constexpr uint64_t kOptionMagic = 0x49484156454F5054ULL;
constexpr uint64_t kOptionReplyMagic = 0x3e889045565a9ULL;
constexpr uint32_t kOptGo = 7;
constexpr uint32_t kRepAck = 1;
constexpr uint32_t kRepInfo = 3;
constexpr uint32_t kRequestMagic = 0x25609513u;
constexpr uint32_t kSimpleReplyMagic = 0x67446698u;
constexpr uint32_t kReadSize = 4096;

// Owns the descriptor and closes it on every return from main. Copying is deleted because two
// owners would close the same descriptor twice. A negative value means no connection and is left
// alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct FileCloser {
  void operator()(FILE *f) const {
    if (f != nullptr) std::fclose(f);
  }
};

// Reads width bytes, most significant first: 01 02 gives 0x0102, or 258. Width must not exceed 8,
// or the top bytes are shifted out.
uint64_t load_be(const uint8_t *p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Appends the low width bytes of v, highest first: the value 6 with width 4 becomes 00 00 00 06.
void put_be(std::vector<uint8_t> &out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool send_all(int fd, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (n > 0) {
    // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recv_all(int fd, void *data, size_t n) {
  auto *p = static_cast<uint8_t *>(data);
  while (n > 0) {
    const ssize_t k = recv(fd, p, n, 0);
    // Zero means the peer closed before n bytes came, which is a failure here. A request for 0
    // bytes never enters the loop and succeeds, as replies without a payload need.
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_to(const std::string &address) {
  if (address.find('/') != std::string::npos) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (address.size() >= sizeof sun.sun_path) return -1;
    std::memcpy(sun.sun_path, address.c_str(), address.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  // Splitting at the last colon lets the host part contain colons itself: "a:b:80" gives host
  // "a:b" and port "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints,
                  &list) != 0)
    return -1;
  int result = -1;
  // The family is left open in the hints, so a name may yield several addresses. They are tried in
  // order until one connects, and each failed socket is closed before the next try.
  for (addrinfo *a = list; a != nullptr && result < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) == 0)
      result = fd;
    else if (fd >= 0)
      close(fd);
  }
  freeaddrinfo(list);
  return result;
}

// Greeting, client flags, GO for the default export; returns the size or 0.
uint64_t handshake(int fd) {
  // The greeting is two 8-byte magics and 2 bytes of server flags, 18 in all. Zero is returned for
  // any failure.
  std::array<uint8_t, 18> greeting{};
  if (!recv_all(fd, greeting.data(), greeting.size())) return 0;
  if (load_be(greeting.data(), 8) != kInitMagic || load_be(greeting.data() + 8, 8) != kOptionMagic)
    return 0;
  const bool no_zeroes = (load_be(greeting.data() + 16, 2) & 2) != 0;
  std::vector<uint8_t> out;
  // Bit 0 accepts the fixed newstyle handshake. Bit 1 gives up the zero padding and may be set
  // only if the server offered it.
  put_be(out, no_zeroes ? 3 : 1, 4);
  put_be(out, kOptionMagic, 8);
  put_be(out, kOptGo, 4);
  // Length of the option data that follows: 4 bytes of name length plus 2 bytes of request count.
  put_be(out, 6, 4);
  put_be(out, 0, 4);  // empty name
  put_be(out, 0, 2);  // no information requests
  if (!send_all(fd, out.data(), out.size())) return 0;
  uint64_t size = 0;
  // The server may send several information replies before the acknowledgement that ends the
  // negotiation, so the size is kept until then.
  for (;;) {
    std::array<uint8_t, 20> header{};
    if (!recv_all(fd, header.data(), header.size())) return 0;
    if (load_be(header.data(), 8) != kOptionReplyMagic) return 0;
    const auto type = static_cast<uint32_t>(load_be(header.data() + 12, 4));
    const auto length = static_cast<uint32_t>(load_be(header.data() + 16, 4));
    // The length comes from the server, so it is bounded before it sizes a buffer.
    if (length > 65536) return 0;
    std::vector<uint8_t> data(length);
    if (!recv_all(fd, data.data(), length)) return 0;
    // Information type 0 describes the export: 2 bytes of type, 8 of size and 2 of flags, hence at
    // least 12. Other information types are read and ignored.
    if (type == kRepInfo && length >= 12 && load_be(data.data(), 2) == 0)
      size = load_be(data.data() + 2, 8);
    else if (type == kRepAck)
      return size;
    else if (type != kRepInfo)
      return 0;
  }
}

// Sends one 28-byte request and waits for its answer. With a single request outstanding, the next
// 16 bytes must be its reply header, and the echoed handle confirms it.
bool read_block(int fd, uint64_t handle, uint64_t offset, uint8_t *block) {
  std::vector<uint8_t> request;
  put_be(request, kRequestMagic, 4);
  put_be(request, 0, 2);  // flags
  put_be(request, 0, 2);  // READ
  put_be(request, handle, 8);
  put_be(request, offset, 8);
  put_be(request, kReadSize, 4);
  if (!send_all(fd, request.data(), request.size())) return false;
  std::array<uint8_t, 16> reply{};
  if (!recv_all(fd, reply.data(), reply.size())) return false;
  // Data follows only a reply with error 0, so the block is read after this test.
  if (load_be(reply.data(), 4) != kSimpleReplyMagic || load_be(reply.data() + 4, 4) != 0 ||
      load_be(reply.data() + 8, 8) != handle)
    return false;
  return recv_all(fd, block, kReadSize);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: nbd_random_read ADDRESS COUNT [SEED [RAW]]\n");
    return 2;
  }
  const unsigned long count = std::strtoul(argv[2], nullptr, 10);
  const unsigned long seed = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
  const std::unique_ptr<FILE, FileCloser> raw_file(argc > 4 ? std::fopen(argv[4], "rb")
                                                            : nullptr);
  FILE *raw = raw_file.get();
  if (argc > 4 && raw == nullptr) {
    std::fprintf(stderr, "nbd_random_read: cannot open %s\n", argv[4]);
    return 2;
  }
  const Socket sock(connect_to(argv[1]));
  if (sock.get() < 0) {
    std::fprintf(stderr, "nbd_random_read: cannot connect to %s\n", argv[1]);
    return 1;
  }
  const uint64_t size = handshake(sock.get());
  // Covers a failed handshake, which gives 0, and an export smaller than one read. It also keeps
  // blocks at 1 or more, so the modulo below never divides by zero.
  if (size < kReadSize) {
    std::fprintf(stderr, "nbd_random_read: handshake failed\n");
    return 1;
  }
  // The same seed and export size give the same sequence of offsets, so a run can be repeated.
  std::mt19937_64 rng(seed);
  // Rounds down, so a partial block at the end is not read: a size of 10000 gives 2 blocks, at
  // offsets 0 and 4096.
  const uint64_t blocks = size / kReadSize;
  std::vector<uint8_t> block(kReadSize), want(kReadSize);
  // The handshake is outside the measured time, but with RAW the file reads and comparisons are
  // inside it and lower the rate.
  const auto start = std::chrono::steady_clock::now();
  for (unsigned long i = 0; i < count; ++i) {
    const uint64_t offset = (rng() % blocks) * kReadSize;
    if (!read_block(sock.get(), i + 1, offset, block.data())) {
      std::fprintf(stderr, "nbd_random_read: read at %llu failed\n",
                   static_cast<unsigned long long>(offset));
      return 1;
    }
    if (raw != nullptr) {
      // A short read of the file counts as a difference, so RAW must cover every offset that is
      // drawn.
      if (fseeko(raw, static_cast<off_t>(offset), SEEK_SET) != 0 ||
          std::fread(want.data(), 1, kReadSize, raw) != kReadSize || want != block) {
        std::fprintf(stderr, "nbd_random_read: data at %llu differs\n",
                     static_cast<unsigned long long>(offset));
        return 1;
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("reads=%lu seconds=%.3f reads_per_second=%.0f size=%llu\n", count, seconds,
              seconds > 0 ? static_cast<double>(count) / seconds : 0.0,
              static_cast<unsigned long long>(size));
  // DISC, then let the server close.
  std::vector<uint8_t> disc;
  // Same 28-byte layout as a read, with type 2. The protocol sends no reply to it, so nothing is
  // awaited and the result of the send is not needed.
  put_be(disc, kRequestMagic, 4);
  put_be(disc, 0, 2);
  put_be(disc, 2, 2);
  put_be(disc, 0, 8);  // handle
  put_be(disc, 0, 8);  // offset
  put_be(disc, 0, 4);  // length
  send_all(sock.get(), disc.data(), disc.size());
  return 0;
}
