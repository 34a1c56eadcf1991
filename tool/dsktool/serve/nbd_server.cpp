#include "nbd_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <thread>
#include <memory>
#include <vector>

#include "diskimage/remote/diskimage_remote.h"
#include "error_text.h"
#include "listen_socket.h"
#include "memory_budget.h"
#include "nbd_connection.h"
#include "nbd_handshake.h"
#include "nbd_session.h"
#include "request_admission.h"
#include "stop_signals.h"
#include "worker_pool.h"

namespace dsktool::serve {

namespace {

using Clock = std::chrono::steady_clock;
// After a stop signal, clients get this long to take their last replies.
constexpr auto kDrainTime = std::chrono::seconds(5);
// Bytes read from a socket at once.
constexpr size_t kReadChunk = 256u << 10;
// Worker threads when the user does not choose, for short reads and for
// everything longer (worker_pool.h).  More than a few short-read threads
// spend their time handing jobs over through their lane's one lock: random
// 4 KiB reads from four connections at depth 16 run three times as fast on
// 4 as on 8.  Sequential reads of 256 KiB requests inflate on every thread
// they get: 8 carry one client's stream nearly to the socket's speed.
constexpr unsigned kMaxDefaultShortThreads = 4;
constexpr unsigned kMaxDefaultLongThreads = 8;
// Allocations from this size on get memory of their own from the system.
constexpr int kLargeBuffer = 1 << 20;
// After accept() fails for want of descriptors or memory, the pause before
// trying again (the listener would otherwise be ready on every poll).
constexpr auto kAcceptPause = std::chrono::seconds(1);
// How long one round of the event loop reads before it sends replies and
// polls again.
constexpr auto kReadSlice = std::chrono::milliseconds(5);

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

// The processors this process may run on (a server pinned to a few cores
// gets as many threads, not one per core of the machine).
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

unsigned worker_threads(unsigned asked, unsigned most) {
  if (asked > 0) return asked;
  return std::clamp(usable_processors(), 1u, most);
}

// The preferred request size a client is told: a power of two of at least
// 512 bytes, here the smallest that covers one of the image's blocks.
uint32_t preferred_block_size(uint32_t block_bytes) {
  uint32_t size = 512;
  while (size < block_bytes && size < kMaxPayload) size <<= 1;
  return size;
}

class Server {
 public:
  Server(DiskExport &disk, ListenSocket listener, ExportInfo info, int signal_fd,
         const ServerOptions &options)
      : disk_(disk), listener_(std::move(listener)), info_(std::move(info)),
        signal_fd_(signal_fd), options_(options),
        budget_(options.memory_budget, options.max_connections,
                write_payload_limit(options.memory_budget,
                                    worker_threads(options.threads, kMaxDefaultLongThreads))),
        pool_(worker_threads(options.threads, kMaxDefaultShortThreads),
              worker_threads(options.threads, kMaxDefaultLongThreads)),
        scratch_(kReadChunk) {}
  ~Server() {
    clients_.clear();
  }

  bool ok() const { return wake_fd_.valid(); }
  // Runs until stopped and every connection is gone.
  bool run(StopSignals &signals);

 private:
  bool accepting() const {
    return !stopping_ && listener_.fd.valid() && Clock::now() >= accept_resume_;
  }
  Connection *eviction_candidate() const;
  bool stalled(const Connection &client, Clock::time_point now) const;
  int poll_timeout_ms() const;
  void begin_stop();
  void accept_clients();
  void enforce_deadlines();
  std::shared_ptr<Session> new_session(const std::string &peer);
  void wake();

  DiskExport &disk_;
  ListenSocket listener_;
  ExportInfo info_;
  int signal_fd_;
  const ServerOptions &options_;
  MemoryBudget budget_;
  UniqueFd wake_fd_{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  WorkerPool pool_;
  std::vector<uint8_t> scratch_;
  std::vector<std::unique_ptr<Connection>> clients_;
  bool stopping_ = false;
  Clock::time_point deadline_{};
  Clock::time_point accept_resume_{};
  uint64_t next_id_ = 1;
  size_t next_read_ = 0;  // where the next round of reading starts
};

void Server::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

std::shared_ptr<Session> Server::new_session(const std::string &peer) {
  Session::Environment environment{disk_, info_, pool_, budget_, [this] { wake(); },
                                   [peer](const std::string &line) {
                                     dsktool::print_message(peer + ": " + line);
                                   }};
  return std::make_shared<Session>(std::move(environment));
}

// The connection that makes room for a newcomer at the connection limit,
// or null when the newcomer is to be refused.  In this order: one whose
// session has ended and only waits for its client to hang up; the one
// longest in its handshake; with --idle-timeout, the one idle longest past
// it.  An established session is never closed for a newcomer otherwise: a
// disk may sit idle for hours while its user relies on it.
Connection *Server::eviction_candidate() const {
  const Clock::time_point now = Clock::now();
  Connection *handshaking = nullptr;
  Connection *timed_out = nullptr;
  for (const auto &client : clients_) {
    if (client->finished()) continue;
    if (client->lingering()) return client.get();
    const Session &s = client->session();
    if (!s.established()) {
      if (handshaking == nullptr || client->accepted() < handshaking->accepted())
        handshaking = client.get();
    } else if (options_.idle_timeout.count() > 0 && s.idle() &&
               now >= s.last_activity() + options_.idle_timeout) {
      if (timed_out == nullptr || s.last_activity() < timed_out->session().last_activity())
        timed_out = client.get();
    }
  }
  return handshaking != nullptr ? handshaking : timed_out;
}

bool Server::stalled(const Connection &client, Clock::time_point now) const {
  const Session &s = client.session();
  if (client.finished() || client.lingering() || now < s.last_progress() + options_.stall_timeout)
    return false;
  return s.closing() ? s.has_output() : client.peer_shut();
}

void Server::begin_stop() {
  stopping_ = true;
  deadline_ = Clock::now() + kDrainTime;
  if (!options_.quiet) dsktool::print_message("stopping");
  // Requests in progress drain, but none waits out a remote read's
  // retries: every remote transfer ends now and fails what needs it.
  diskimage_remote_stop();
  listener_.fd.reset();
  for (auto &client : clients_) client->session().stop();
}

int Server::poll_timeout_ms() const {
  if (stopping_) return 100;
  const Clock::time_point now = Clock::now();
  Clock::time_point wake = Clock::time_point::max();
  if (now < accept_resume_) wake = accept_resume_;
  for (const auto &client : clients_) {
    const Session &s = client->session();
    if (s.negotiating()) wake = std::min(wake, client->accepted() + options_.handshake_timeout);
    if (options_.idle_timeout.count() > 0 && s.idle())
      wake = std::min(wake, s.last_activity() + options_.idle_timeout);
    if (client->lingering()) wake = std::min(wake, now + std::chrono::milliseconds(100));
    if (!client->finished() && (s.closing() || client->peer_shut()))
      wake = std::min(wake, s.last_progress() + options_.stall_timeout);
  }
  if (wake == Clock::time_point::max()) return -1;
  if (wake <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::min<int64_t>(ms + 1, 60000));
}

void Server::enforce_deadlines() {
  const Clock::time_point now = Clock::now();
  for (auto &client : clients_) {
    Session &s = client->session();
    if (stalled(*client, now)) {
      dsktool::print_message(client->peer() + ": " +
                             (client->peer_shut() && !s.closing()
                                  ? "the client left with requests unfinished"
                                  : "the client does not take its last replies") +
                             "; dropping the connection");
      client->abandon();
    } else if (s.negotiating() && now >= client->accepted() + options_.handshake_timeout)
      s.close("the handshake was not finished in time");
    else if (options_.idle_timeout.count() > 0 && s.idle() &&
             now >= s.last_activity() + options_.idle_timeout)
      s.close("idle for " + std::to_string(options_.idle_timeout.count()) + " s");
  }
}

void Server::accept_clients() {
  while (accepting()) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener_.fd.get(), reinterpret_cast<sockaddr *>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return;
      dsktool::print_message(std::string("accept failed: ") + dsktool::system_reason(errno) +
                             "; new clients wait");
      accept_resume_ = Clock::now() + kAcceptPause;
      return;
    }
    if (clients_.size() >= options_.max_connections) {
      // Room for the newcomer (eviction_candidate()).  When there is none,
      // the newcomer is told at once by the closed connection rather than
      // left waiting in the listen queue.
      Connection *evicted = eviction_candidate();
      if (evicted == nullptr) {
        ::close(fd);
        dsktool::print_message("refused a client: all " +
                               std::to_string(options_.max_connections) +
                               " connections are in use");
        continue;
      }
      if (!evicted->lingering())
        dsktool::print_message(evicted->peer() +
                               ": closed to make room for a new client at the connection limit");
      evicted->abandon();
      std::erase_if(clients_, [](const auto &c) { return c->finished(); });
    }
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string peer = describe_peer(address, next_id_++);
    clients_.push_back(std::make_unique<Connection>(UniqueFd(fd), peer, new_session(peer)));
    clients_.back()->on_writable();
  }
}

bool Server::run(StopSignals &signals) {
  std::vector<pollfd> fds;
  while (!(stopping_ && clients_.empty())) {
    fds.clear();
    fds.push_back({signal_fd_, POLLIN, 0});
    fds.push_back({wake_fd_.get(), POLLIN, 0});
    const bool listening = accepting();
    if (listening) fds.push_back({listener_.fd.get(), POLLIN, 0});
    const size_t first_client = fds.size();
    for (const auto &client : clients_) {
      short events = 0;
      if (client->wants_input()) events |= POLLIN;
      if (client->wants_output()) events |= POLLOUT;
      // A client that leaves is noticed even while it is not read.
      if (client->wants_peer_shut()) events |= POLLRDHUP;
      fds.push_back({client->pollable() ? client->fd() : -1, events, 0});
    }
    if (poll(fds.data(), fds.size(), poll_timeout_ms()) < 0) {
      if (errno == EINTR) continue;
      dsktool::print_message(std::string("poll failed: ") + dsktool::system_reason(errno));
      return false;
    }
    if ((fds[0].revents & POLLIN) && signals.consume() && !stopping_) begin_stop();
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
    }
    // Reading takes turns: connections are read from where the last round
    // stopped, for one slice of time, so that clients sending floods of
    // requests leave the loop free to send the replies of others.
    const size_t polled = clients_.size();
    const Clock::time_point slice_end = Clock::now() + kReadSlice;
    bool slice_over = false;
    size_t resume_at = polled == 0 ? 0 : next_read_ % polled;
    for (size_t k = 0; k < polled; ++k) {
      const size_t i = (next_read_ + k) % polled;
      Connection &client = *clients_[i];
      const short revents = fds[first_client + i].revents;
      if (revents & (POLLERR | POLLNVAL)) {
        client.on_error();
        continue;
      }
      if (revents & POLLRDHUP) client.on_peer_shut();
      if ((revents & POLLHUP) && !client.wants_input()) {
        client.on_hangup();
        continue;
      }
      if (!(revents & (POLLIN | POLLHUP))) continue;
      if (!slice_over && Clock::now() >= slice_end) {
        slice_over = true;
        resume_at = i;  // the next round starts with the first left unread
      }
      if (!slice_over) client.on_readable(scratch_);
    }
    next_read_ = slice_over ? resume_at : resume_at + 1;
    for (auto &client : clients_)
      if (client->wants_output()) client->on_writable();
    // After every send: replies sent make room that any held or paused
    // connection may take.
    for (auto &client : clients_) client->session().retry();
    enforce_deadlines();
    for (auto &client : clients_) client->settle();
    if (stopping_ && Clock::now() >= deadline_)
      for (auto &client : clients_) client->abandon();
    std::erase_if(clients_, [](const auto &client) { return client->finished(); });
    if (listening && !stopping_ && (fds[2].revents & POLLIN)) accept_clients();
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
  dsktool::set_report_prefix("dsktool serve");
  // Buffers of a megabyte or more (the pieces of streamed requests, long
  // replies, merged writes) are mapped and unmapped on their own: their
  // memory goes back to the system when the request is done instead of
  // staying in the heap of whichever of the workers freed it, so the
  // resident size follows the memory budget.  (Left to itself the
  // allocator raises this threshold after the first such buffer is freed.)
  mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
  StopSignals signals;
  if (!signals.ok()) {
    dsktool::print_message(std::string("cannot set up signal handling: ") +
                           dsktool::system_reason(errno));
    return 1;
  }
  ListenSocket listener;
  std::string error;
  if (!open_listen_socket(options.listen, options.unix_path, options.address_given, listener,
                          error)) {
    dsktool::print_message(error);
    return 1;
  }
  ExportInfo info;
  info.name = options.export_name;
  info.size = disk.size();
  // Every client sees the others' writes at once and a flush commits the
  // image's file for all of them: several connections are safe.
  info.flags = kTransHasFlags | kTransSendFlush | kTransSendFua | kTransCanMultiConn |
               kTransSendCache;
  if (disk.writable())
    info.flags |= kTransSendTrim | kTransSendWriteZeroes | kTransSendFastZero;
  else
    info.flags |= kTransReadOnly;
  info.preferred_block = preferred_block_size(disk.block_bytes());
  const std::string unix_path = listener.unix_path;
  if (!options.pidfile.empty() && !write_pidfile(options.pidfile)) {
    dsktool::print_message("cannot write the pid file " + options.pidfile + ": " +
                           dsktool::system_reason(errno));
    if (!unix_path.empty()) unlink(unix_path.c_str());
    return 1;
  }
  if (!options.quiet)
    dsktool::print_message("serving " + image + " (" + std::to_string(disk.size()) +
                           " bytes, " + (disk.writable() ? "writable" : "read-only") + ") on " +
                           listener.address);
  bool clean = false;
  {
    Server server(disk, std::move(listener), std::move(info), signals.fd(), options);
    clean = server.ok() && server.run(signals);
  }
  if (!unix_path.empty()) unlink(unix_path.c_str());
  if (!options.pidfile.empty()) unlink(options.pidfile.c_str());
  if (!options.quiet) dsktool::print_message("stopped");
  return clean ? 0 : 1;
}

}  // namespace dsktool::serve
