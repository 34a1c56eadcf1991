#include "nbd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "listen_socket.h"
#include "nbd_connection.h"
#include "stop_signals.h"

namespace {

using Clock = std::chrono::steady_clock;
// After a stop signal, clients get this long to take their last replies.
constexpr auto kDrainTime = std::chrono::seconds(5);
// Clients served at once; later ones wait in the listen queue.
constexpr size_t kMaxClients = 128;
// After accept() fails for want of descriptors or memory, the pause before
// trying again (the listener would otherwise be ready on every poll).
constexpr auto kAcceptPause = std::chrono::seconds(1);

std::string describe_peer(const sockaddr_storage &address, uint64_t id) {
  std::string text = "client " + std::to_string(id);
  char host[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    text += " (" + std::string(host) + ":" + std::to_string(ntohs(in->sin_port)) + ")";
  } else if (address.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    text += " ([" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port)) + ")";
  }
  return text;
}

// The preferred request size a client is told: a power of two of at least
// 512 bytes, here the smallest that covers one of the image's blocks.
uint32_t preferred_block_size(uint32_t block_bytes) {
  uint32_t size = 512;
  while (size < block_bytes && size < nbd::kMaxPayload) size <<= 1;
  return size;
}

class Server {
 public:
  Server(DiskExport &disk, ListenSocket listener, nbd::ExportInfo info, int signal_fd,
         std::chrono::seconds handshake_timeout, bool quiet)
      : disk_(disk), listener_(std::move(listener)), info_(std::move(info)),
        signal_fd_(signal_fd), handshake_timeout_(handshake_timeout), quiet_(quiet) {}

  // Runs until stopped and every connection is gone.
  bool run(StopSignals &signals);

 private:
  bool accepting() const {
    if (stopping_ || !listener_.fd.valid() || Clock::now() < accept_resume_) return false;
    const bool read_only = (info_.flags & nbd::kTransReadOnly) != 0;
    return read_only ? clients_.size() < kMaxClients : clients_.empty();
  }
  int poll_timeout_ms() const;
  void begin_stop();
  void serve_client(nbd::Connection &client, short revents);
  void accept_clients();
  void expire_handshakes();

  // A client and the time by which it must have finished its handshake.
  struct Client {
    std::unique_ptr<nbd::Connection> connection;
    Clock::time_point handshake_deadline;
  };

  DiskExport &disk_;
  ListenSocket listener_;
  nbd::ExportInfo info_;
  int signal_fd_;
  std::chrono::seconds handshake_timeout_;
  bool quiet_;
  std::vector<Client> clients_;
  bool stopping_ = false;
  Clock::time_point deadline_{};
  Clock::time_point accept_resume_{};
  uint64_t next_id_ = 1;
};

void Server::begin_stop() {
  stopping_ = true;
  deadline_ = Clock::now() + kDrainTime;
  if (!quiet_) std::cerr << "dsktool serve: stopping\n";
  listener_.fd.reset();
  for (auto &client : clients_) client.connection->drain();
}

int Server::poll_timeout_ms() const {
  if (stopping_) return 100;
  const Clock::time_point now = Clock::now();
  Clock::time_point wake = Clock::time_point::max();
  if (now < accept_resume_) wake = accept_resume_;
  for (const Client &client : clients_) {
    if (client.connection->negotiating()) wake = std::min(wake, client.handshake_deadline);
    if (client.connection->lingering()) wake = std::min(wake, now + std::chrono::milliseconds(100));
  }
  if (wake == Clock::time_point::max()) return -1;
  if (wake <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::min<int64_t>(ms + 1, 60000));
}

void Server::expire_handshakes() {
  const Clock::time_point now = Clock::now();
  for (Client &client : clients_)
    if (client.connection->negotiating() && now >= client.handshake_deadline)
      client.connection->expire_handshake();
}

void Server::serve_client(nbd::Connection &client, short revents) {
  if (revents & (POLLERR | POLLNVAL)) {
    client.on_error();
    return;
  }
  if (revents & (POLLIN | POLLHUP)) client.on_readable();
  if ((revents & POLLOUT) || client.wants_output()) client.on_writable();
}

void Server::accept_clients() {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener_.fd.get(), reinterpret_cast<sockaddr *>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return;
      std::cerr << "dsktool serve: accept failed: " << std::strerror(errno)
                << "; new clients wait\n";
      accept_resume_ = Clock::now() + kAcceptPause;
      return;
    }
    clients_.push_back({std::make_unique<nbd::Connection>(
                            UniqueFd(fd), describe_peer(address, next_id_++), disk_, info_),
                        Clock::now() + handshake_timeout_});
    clients_.back().connection->on_writable();
    if (!accepting()) return;
  }
}

bool Server::run(StopSignals &signals) {
  std::vector<pollfd> fds;
  while (!(stopping_ && clients_.empty())) {
    fds.clear();
    fds.push_back({signal_fd_, POLLIN, 0});
    const bool listening = accepting();
    if (listening) fds.push_back({listener_.fd.get(), POLLIN, 0});
    const size_t first_client = fds.size();
    for (const Client &client : clients_) {
      short events = 0;
      if (client.connection->wants_input()) events |= POLLIN;
      if (client.connection->wants_output()) events |= POLLOUT;
      fds.push_back({client.connection->fd(), events, 0});
    }
    if (poll(fds.data(), fds.size(), poll_timeout_ms()) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "dsktool serve: poll failed: " << std::strerror(errno) << '\n';
      return false;
    }
    if ((fds[0].revents & POLLIN) && signals.consume() && !stopping_) begin_stop();
    // Clients first, so that one that has just said goodbye is gone before
    // a writable export accepts the next.
    for (size_t i = 0; i < clients_.size(); ++i)
      if (const short revents = fds[first_client + i].revents; revents != 0)
        serve_client(*clients_[i].connection, revents);
    expire_handshakes();
    for (Client &client : clients_) client.connection->settle();
    if (stopping_ && Clock::now() >= deadline_)
      for (Client &client : clients_) client.connection->abandon();
    std::erase_if(clients_, [](const Client &client) { return client.connection->finished(); });
    if (listening && !stopping_ && (fds[1].revents & POLLIN)) accept_clients();
  }
  return true;
}

// Writes the process id to `path` through a temporary file renamed into
// place, so that a reader never sees a partial number.
bool write_pidfile(const std::string &path) {
  const std::string temporary = path + ".tmp";
  std::FILE *f = std::fopen(temporary.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fprintf(f, "%ld\n", static_cast<long>(getpid())) > 0;
  if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    std::remove(temporary.c_str());
    errno = saved;
    return false;
  }
  return true;
}

}  // namespace

int run_nbd_server(DiskExport &disk, const ServerOptions &options, const std::string &image) {
  StopSignals signals;
  if (!signals.ok()) {
    std::cerr << "dsktool serve: cannot set up signal handling: " << std::strerror(errno) << '\n';
    return 1;
  }
  ListenSocket listener;
  std::string error;
  const bool listening = options.unix_path.empty()
                             ? listen_tcp(options.listen, listener, error)
                             : listen_unix(options.unix_path, listener, error);
  if (!listening) {
    std::cerr << "dsktool serve: " << error << '\n';
    return 1;
  }
  nbd::ExportInfo info;
  info.name = options.export_name;
  info.size = disk.size();
  info.flags = nbd::kTransHasFlags | nbd::kTransSendFlush;
  if (!disk.writable()) info.flags |= nbd::kTransReadOnly;
  info.preferred_block = preferred_block_size(disk.block_bytes());
  const std::string unix_path = listener.unix_path;
  if (!options.pidfile.empty() && !write_pidfile(options.pidfile)) {
    std::cerr << "dsktool serve: cannot write the pid file " << options.pidfile << ": "
              << std::strerror(errno) << '\n';
    if (!unix_path.empty()) unlink(unix_path.c_str());
    return 1;
  }
  if (!options.quiet)
    std::cerr << "dsktool serve: serving " << image << " (" << disk.size() << " bytes, "
              << (disk.writable() ? "writable" : "read-only") << ") on " << listener.address
              << std::endl;
  Server server(disk, std::move(listener), std::move(info), signals.fd(),
                options.handshake_timeout, options.quiet);
  const bool clean = server.run(signals);
  if (!unix_path.empty()) unlink(unix_path.c_str());
  if (!options.pidfile.empty()) unlink(options.pidfile.c_str());
  if (!options.quiet) std::cerr << "dsktool serve: stopped\n";
  return clean ? 0 : 1;
}
