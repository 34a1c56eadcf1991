// The server's event loop: one thread, one poll() over the listening
// socket, every client connection and the stop signals.
#ifndef DSKTOOL_SERVE_NBD_SERVER_H
#define DSKTOOL_SERVE_NBD_SERVER_H

#include <chrono>
#include <string>

#include "disk_export.h"

struct ServerOptions {
  std::string listen = "127.0.0.1:10809";  // TCP HOST:PORT, unless unix_path
  std::string unix_path;                   // a Unix-domain socket instead
  std::string export_name;
  // A client that has not chosen the export by then is disconnected, so
  // that an idle connection cannot hold a writable export.
  std::chrono::seconds handshake_timeout{30};
  // Informational lines (serving, stopping, stopped) are left out;
  // refusals and failures are still reported.
  bool quiet = false;
  // Written with the server's process id once it listens, removed at the
  // end; empty for none.
  std::string pidfile;
};

// Serves `disk` until SIGINT or SIGTERM.  A read-only export serves any
// number of clients at once; a writable one serves one client at a time,
// later clients waiting to be accepted.  Returns the exit status: 0 after a
// clean stop, 1 when the server could not start.
int run_nbd_server(DiskExport &disk, const ServerOptions &options, const std::string &image);

#endif
