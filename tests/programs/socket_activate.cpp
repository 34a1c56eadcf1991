// socket_activate: starts a program the way a service manager's socket
// activation does.  It creates the listening socket, puts it at file
// descriptor 3, sets LISTEN_FDS=1 and LISTEN_PID to its own process id, and
// executes the program in its place (so the process id is the program's).
//
//   socket_activate [--count N] [--foreign] (--unix PATH | --tcp) -- PROGRAM ARGS...
//
// --unix PATH  a Unix-domain socket bound at PATH (removed first if stale);
//              "listening PATH" is printed on standard output once it
//              listens, before the program starts
// --tcp        a TCP socket on 127.0.0.1 with a free port, printed on
//              standard output as "port N" once it listens
// --count N    claim N passed sockets (descriptors 3 .. 3+N-1, copies of
//              the one socket), to see the program refuse a count it does
//              not take
// --foreign    set LISTEN_PID to another process's id (1), as when the
//              variables were meant for a parent and leaked
//
// Exit status 2 for a usage error, 3 when the socket cannot be set up, 4
// when the program cannot be executed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "program_args.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: socket_activate [--count N] [--foreign] (--unix PATH | --tcp) -- "
               "PROGRAM ARGS...\n");
  return 2;
}

int fail(const char *what) {
  std::fprintf(stderr, "socket_activate: %s: %s\n", what, std::strerror(errno));
  return 3;
}

int listen_unix(const char *path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path);
  unlink(path);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0)
    return -1;
  return fd;
}

int listen_tcp(unsigned &port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return -1;
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t count = 1;
  bool foreign = false, tcp = false;
  const char *unix_path = nullptr;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc && parse_u32(argv[i + 1], count) && count >= 1 &&
        count <= 8)
      ++i;
    else if (arg == "--foreign")
      foreign = true;
    else if (arg == "--tcp")
      tcp = true;
    else if (arg == "--unix" && i + 1 < argc)
      unix_path = argv[++i];
    else
      return usage();
  }
  if (i + 1 >= argc || tcp == (unix_path != nullptr)) return usage();
  char **program = argv + i + 1;

  unsigned port = 0;
  const int fd = tcp ? listen_tcp(port) : listen_unix(unix_path);
  if (fd < 0) return fail("cannot listen");
  for (uint32_t n = 0; n < count; ++n) {
    if (fd == 3 + static_cast<int>(n)) continue;
    if (dup2(fd, 3 + static_cast<int>(n)) < 0) return fail("cannot place the socket");
  }
  if (fd >= 3 + static_cast<int>(count)) close(fd);
  const std::string pid = std::to_string(foreign ? 1 : getpid());
  if (setenv("LISTEN_PID", pid.c_str(), 1) != 0 ||
      setenv("LISTEN_FDS", std::to_string(count).c_str(), 1) != 0 ||
      setenv("LISTEN_FDNAMES", "nbd", 1) != 0)
    return fail("cannot set the environment");
  if (tcp)
    std::printf("port %u\n", port);
  else
    std::printf("listening %s\n", unix_path);
  std::fflush(stdout);
  execvp(program[0], program);
  std::fprintf(stderr, "socket_activate: cannot run %s: %s\n", program[0], std::strerror(errno));
  return 4;
}
