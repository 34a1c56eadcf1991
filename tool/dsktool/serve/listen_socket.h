// Listening sockets for the server: a TCP address "HOST:PORT" (IPv6 hosts
// in brackets) or a Unix-domain socket path.
#ifndef DSKTOOL_SERVE_LISTEN_SOCKET_H
#define DSKTOOL_SERVE_LISTEN_SOCKET_H

#include <string>

#include "common/unique_fd.h"

namespace dsktool::serve {

struct ListenSocket {
  UniqueFd fd;              // non-blocking, listening
  std::string address;      // where clients connect, for messages
  std::string unix_path;    // the socket file to remove at the end, if any
};

// Each returns true and fills `out`, or false with the reason in `error`.
// Port 0 picks a free port; `out.address` then shows the one chosen.
bool listen_tcp(const std::string &host_port, ListenSocket &out, std::string &error);
// A stale socket file at `path` is replaced; a socket a live server listens
// on, and any other file, are refused.
bool listen_unix(const std::string &path, ListenSocket &out, std::string &error);

// Splits "HOST:PORT" or "[HOST]:PORT"; false when it has no port.
bool split_host_port(const std::string &text, std::string &host, std::string &port);

}  // namespace dsktool::serve

#endif
