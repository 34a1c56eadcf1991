/*
 * Produces one non-blocking, close-on-exec listening socket, from a descriptor inherited at
 * start-up, a Unix-domain path or a TCP address. open_listen_socket() tries the inherited one
 * first and goes on to the others only when none was meant for this process; an unusable one ends
 * the attempt. Each of the three ways holds its descriptor in a local UniqueFd and fills `out`
 * only after its last step that can fail.
 */
#include "listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "error_text.h"

namespace dsktool::serve {

namespace {

// Room for a burst of clients while the event loop is busy.
constexpr int kBacklog = 256;

// Adds O_NONBLOCK to the flags already set, since F_SETFL replaces the whole set.
bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads errno when called, so call it straight after the failed system call, before another one
// can overwrite the reason.
std::string errno_text(const std::string &what) { return what + ": " + dsktool::system_reason(errno); }

// The address a bound socket really has (the chosen port for port 0, the
// path of a Unix-domain socket).
std::string bound_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) return "?";
  if (storage.ss_family == AF_UNIX) {
    const auto *un = reinterpret_cast<const sockaddr_un *>(&storage);
    // The kernel's length covers the family field too, so only the rest belongs to the path. A
    // path that fills sun_path may lack a final null, hence the bounded strnlen(); an unnamed
    // socket leaves no room at all and gives an empty path.
    const size_t room = length - offsetof(sockaddr_un, sun_path);
    const std::string path(un->sun_path, strnlen(un->sun_path, std::min(room, sizeof un->sun_path)));
    return path.empty() ? "an unnamed Unix-domain socket" : path;
  }
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (storage.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&storage);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  // The brackets keep the port apart from the colons of the address: ::1 with port 8080 becomes
  // "[::1]:8080", a form split_host_port() accepts.
  return std::string("[").append(host).append("]:").append(std::to_string(port));
}

// True when a server accepts connections on the Unix socket at `address`.
// A socket file left by a server that has gone refuses the connection; one
// whose server is busy enough to have a full listen queue is still alive.
bool someone_listens(const sockaddr_un &address) {
  UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  if (connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
    return true;
  // The probe does not block, so a full listen queue shows up as EAGAIN here instead of holding up
  // the start.
  return errno == EAGAIN || errno == EINPROGRESS;
}

// The first descriptor a service manager passes.
constexpr int kActivatedFd = 3;

// A decimal environment value; false when absent or not a number.
bool env_number(const char *name, unsigned long &value) {
  // The whole text must be digits: "1" passes, while "1x", " 1" and a number too large for
  // unsigned long fail.
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  const char *end = text + std::strlen(text);
  const auto [stop, rc] = std::from_chars(text, end, value);
  return rc == std::errc() && stop == end;
}

void forget_activation_environment() {
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
}

struct AddrInfoFree {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

}  // namespace

Activation take_activated_socket(ListenSocket &out, std::string &error) {
  unsigned long pid = 0, count = 0;
  // Variables inherited from a parent carry another process id; they are left in place and the
  // caller goes on to open its own socket.
  if (!env_number("LISTEN_PID", pid) || pid != static_cast<unsigned long>(getpid()))
    return Activation::none;
  const bool counted = env_number("LISTEN_FDS", count);
  // Both numbers are read by now. With the variables gone, a second call returns Activation::none,
  // and programs started later do not see them.
  forget_activation_environment();
  if (!counted || count == 0) {
    error = "socket activation (LISTEN_PID) passed no socket: LISTEN_FDS is missing or 0";
    return Activation::failed;
  }
  if (count != 1) {
    error = "socket activation passed " + std::to_string(count) +
            " sockets (LISTEN_FDS); dsktool serve listens on exactly one";
    return Activation::failed;
  }
  int listening = 0, type = 0;
  socklen_t length = sizeof listening;
  socklen_t type_length = sizeof type;
  // Checked before a UniqueFd takes descriptor 3: until it proves to be a listening stream socket
  // it may belong to something else, and must not be closed here.
  if (getsockopt(kActivatedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
      getsockopt(kActivatedFd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 ||
      listening == 0 || type != SOCK_STREAM) {
    error = "the socket passed by socket activation (descriptor 3) is not a listening stream socket";
    return Activation::failed;
  }
  UniqueFd fd(kActivatedFd);
  // A descriptor that came through exec cannot have had close-on-exec set, so it is set now to
  // keep the socket from programs this process runs.
  if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || !set_nonblocking(fd.get())) {
    error = errno_text("cannot use the socket passed by socket activation");
    return Activation::failed;
  }
  out.address = bound_address(fd.get()) + " (passed by socket activation)";
  out.fd = std::move(fd);
  out.unix_path.clear();
  return Activation::taken;
}

bool open_listen_socket(const std::string &host_port, const std::string &unix_path,
                        bool address_given, ListenSocket &out, std::string &error) {
  // Activation is tried even when an address was given, because only its result tells whether the
  // two conflict.
  switch (take_activated_socket(out, error)) {
    case Activation::taken:
      if (address_given) {
        error = "--listen and --unix cannot be used with a socket passed by socket activation";
        return false;
      }
      return true;
    case Activation::failed:
      return false;
    case Activation::none:
      break;
  }
  return unix_path.empty() ? listen_tcp(host_port, out, error) : listen_unix(unix_path, out, error);
}

bool split_host_port(const std::string &text, std::string &host, std::string &port) {
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // A second colon means an IPv6 host without brackets, as in "::1:80", where host and port
    // cannot be told apart.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return false;
  // The order matters: digits only, then at most five of them, so that std::stoul() can neither
  // throw nor overflow. "99999" gets that far and is refused by the range.
  return port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5 &&
         std::stoul(port) <= 65535;
}

std::string host_port_problem(const std::string &text) {
  std::string host, port;
  if (split_host_port(text, host, port)) return {};
  return std::string("'").append(text).append("' is not HOST:PORT (a port is 0 to 65535)");
}

bool listen_tcp(const std::string &host_port, ListenSocket &out, std::string &error) {
  std::string host, port;
  if (!split_host_port(host_port, host, port)) {
    error = host_port_problem(host_port);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already known to be a number, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = std::string("cannot resolve '").append(host).append("': ").append(gai_strerror(rc));
    return false;
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  // Stands if the list yields nothing; each failed address overwrites it, so the caller sees the
  // last reason. It also stays set after a success, so go by the return value, not by whether
  // `error` is empty.
  error = std::string("no usable address for '").append(host_port).append("'");
  // The first address that can be bound and listened on wins, so a name with both IPv4 and IPv6
  // addresses still gives one socket.
  for (const addrinfo *a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      error = errno_text("cannot create a socket");
      continue;
    }
    // Lets a restarted server take its port back at once; without it the
    // bind below may fail, and says so.
    const int one = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      error = errno_text("cannot listen on " + host_port);
      continue;
    }
    if (listen(fd.get(), kBacklog) != 0 || !set_nonblocking(fd.get())) {
      error = errno_text("cannot listen on " + host_port);
      continue;
    }
    // Asked of the socket rather than copied from `host_port`, as port 0 becomes a real number
    // only in bind().
    out.address = bound_address(fd.get());
    out.fd = std::move(fd);
    out.unix_path.clear();
    return true;
  }
  return false;
}

bool listen_unix(const std::string &path, ListenSocket &out, std::string &error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the copy below includes the final null.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = std::string("the socket path '").append(path).append("' is empty or too long");
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link is refused as no socket even when it points
  // to one. If lstat() fails, bind() below reports whatever is wrong with the path.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = std::string("'").append(path).append("' exists and is not a socket");
      return false;
    }
    if (someone_listens(address)) {
      error = std::string("'").append(path).append("' is in use: a server is listening on it");
      return false;
    }
    // bind() fails on a path that exists, even when no server is left behind it. If the removal
    // fails, that bind() reports it.
    unlink(path.c_str());
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = errno_text("cannot create a socket");
    return false;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd.get(), kBacklog) != 0 || !set_nonblocking(fd.get())) {
    error = errno_text("cannot listen on " + path);
    return false;
  }
  out.fd = std::move(fd);
  out.address = path;
  // Set only here, for a socket file this process created; the other ways clear it, so there is no
  // file to remove at the end.
  out.unix_path = path;
  return true;
}

}  // namespace dsktool::serve
