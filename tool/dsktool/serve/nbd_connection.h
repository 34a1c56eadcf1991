// One client connection: its socket around a protocol Session.  Driven by
// the server's event loop; never blocks.
#ifndef DSKTOOL_SERVE_NBD_CONNECTION_H
#define DSKTOOL_SERVE_NBD_CONNECTION_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/unique_fd.h"
#include "nbd_session.h"

namespace dsktool::serve {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a connected, non-blocking socket; the session has queued the
  // greeting.
  Connection(UniqueFd socket, std::string peer, std::shared_ptr<Session> session);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  int fd() const { return socket_.get(); }
  const std::string &peer() const { return peer_; }
  Session &session() { return *session_; }
  const Session &session() const { return *session_; }
  Clock::time_point accepted() const { return accepted_; }

  // Whether the event loop should wait for input / for room to send.
  bool wants_input() const;
  bool wants_output() const { return !closed_ && session_->has_output(); }
  // True once the connection has nothing left to do and can be closed.
  bool finished() const { return closed_; }

  // Reads what the socket holds (through `scratch`, all of it for a
  // payload, kMessageRead bytes otherwise) into the session.
  void on_readable(std::span<uint8_t> scratch);
  // Sends what the session has queued.
  void on_writable();
  // The socket reported an error.
  void on_error() { closed_ = true; }
  // The client closed its sending side (it may still read): noticed once,
  // whether or not the connection is being read.
  void on_peer_shut() { peer_shut_ = true; }
  bool peer_shut() const { return peer_shut_; }
  // Whether the event loop should still ask to hear of that.
  bool wants_peer_shut() const { return !closed_ && !peer_shut_; }
  // The connection is gone both ways (reset, or closed by the client while
  // it was not being read): nothing more is read or sent; what runs
  // finishes, and then the connection closes.
  void on_hangup();
  // False once hung up: the socket reports nothing more worth polling for.
  bool pollable() const { return !closed_ && !hung_up_; }
  // Drops the connection at once, queued replies or not.
  void abandon() { closed_ = true; }
  // Once the session is finished: shuts down the sending side and reads
  // (and drops) what the client still sends, so that closing the socket
  // with unread requests in it does not reset the connection and destroy
  // replies the client has not read yet.  Gives up after a short while.
  void settle();
  // True while a closing connection waits for the client to hang up.
  bool lingering() const { return !closed_ && write_shut_; }

 private:
  void discard_input();

  UniqueFd socket_;
  std::string peer_;
  std::shared_ptr<Session> session_;
  Clock::time_point accepted_ = Clock::now();
  bool closed_ = false;
  bool write_shut_ = false;
  bool peer_gone_ = false;
  bool peer_shut_ = false;
  bool hung_up_ = false;
  Clock::time_point linger_until_{};
};

}  // namespace dsktool::serve

#endif
