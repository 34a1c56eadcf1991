// Listening sockets for the server: a TCP address "HOST:PORT" (IPv6 hosts
// in brackets), a Unix-domain socket path, or the socket a service manager
// passes by socket activation.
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

// Socket activation, as systemd does it: the manager creates and binds the
// listening socket, and starts the server with it as file descriptor 3,
// LISTEN_FDS=1 and LISTEN_PID set to the server's own process id.  Variables
// meant for another process (LISTEN_PID differs) are not for us.
enum class Activation {
  none,    // no socket was passed to this process
  taken,   // `out` holds the passed socket (the manager owns its file)
  failed,  // a socket was meant to be passed but is unusable; see `error`
};
// Takes the passed socket and removes LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES from the environment.
Activation take_activated_socket(ListenSocket &out, std::string &error);

// Where the server listens: the socket passed by activation when there is
// one (then `address_given`, an explicit --listen or --unix, is refused),
// otherwise `unix_path` when not empty, otherwise TCP `host_port`.
bool open_listen_socket(const std::string &host_port, const std::string &unix_path,
                        bool address_given, ListenSocket &out, std::string &error);

// Splits "HOST:PORT" or "[HOST]:PORT"; false when it has no port, or one
// that is not a number from 0 to 65535.
bool split_host_port(const std::string &text, std::string &host, std::string &port);

// Why `text` is no TCP address to listen on; empty when it splits.
std::string host_port_problem(const std::string &text);

}  // namespace dsktool::serve

#endif
