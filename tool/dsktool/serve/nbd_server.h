// The server: one event loop thread polls the listening socket, every
// client connection and the stop signals; requests run on a pool of worker
// threads, and their replies go out as they finish.
#ifndef DSKTOOL_SERVE_NBD_SERVER_H
#define DSKTOOL_SERVE_NBD_SERVER_H

#include <chrono>
#include <cstddef>
#include <string>

#include "disk_export.h"

namespace dsktool::serve {

struct ServerOptions {
  std::string listen = "127.0.0.1:10809";  // TCP HOST:PORT, unless unix_path
  std::string unix_path;                   // a Unix-domain socket instead
  // --listen or --unix was given: refused with a socket passed by socket
  // activation (LISTEN_FDS), which is used otherwise.
  bool address_given = false;
  std::string export_name;
  // A client that has not chosen the export by then is disconnected.
  std::chrono::seconds handshake_timeout{30};
  // A client with nothing running that sends nothing for this long is
  // disconnected; zero for never.
  std::chrono::seconds idle_timeout{0};
  // A closing connection whose replies do not drain, or one whose client
  // has closed its side while its requests wait, and that makes no
  // progress for this long (nothing read, sent or finished) is given up
  // on: its client does not take the replies it is owed.  (Jobs still
  // running are waited for: they finish on their own.)
  std::chrono::seconds stall_timeout{10};
  // Connections served at once.  At the limit a new client takes the place
  // of a connection that has ended and waits for its client to hang up,
  // else of the one longest in its handshake, else (with an idle timeout)
  // of the one idle longest past it; otherwise the new client's connection
  // is closed at once.  An established session is never closed to make
  // room.  The small replies (refusals, option replies) a connection holds
  // unsent stay within the memory budget divided by this.
  size_t max_connections = 128;
  // Worker threads in each lane (short reads, longer requests); zero for
  // one per processor (at most 4 and 8).
  unsigned threads = 0;
  // Bytes of queued replies and write data in flight, all clients together.
  // The default keeps a busy server's memory near what one guest's disk
  // needs: a larger budget admits more data at once (longer merged writes,
  // more of a sequential reader's requests queued), not faster decoding.
  // 24 MiB still keeps every thread of a sequential writer or reader busy,
  // and leaves a client that holds nothing room for a streamed request
  // (two pieces) beside the half that unread small replies of others may
  // take (memory_budget.h).
  size_t memory_budget = size_t{24} << 20;
  // Informational lines (serving, stopping, stopped) are left out;
  // refusals and failures are still reported.
  bool quiet = false;
  // Written with the server's process id once it listens, removed at the
  // end; empty for none.
  std::string pidfile;
};

// Serves `disk` until SIGINT or SIGTERM, to any number of clients at once,
// read-only or writable alike.  Returns the exit status: 0 after a clean
// stop, 1 when the server could not start.
int run_nbd_server(DiskExport &disk, const ServerOptions &options, const std::string &image);

}  // namespace dsktool::serve

#endif
