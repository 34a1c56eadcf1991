// One client connection: its socket, its input and output buffers, and
// where it stands in the protocol.  Driven by the server's event loop;
// never blocks.
#ifndef DSKTOOL_SERVE_NBD_CONNECTION_H
#define DSKTOOL_SERVE_NBD_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk_export.h"
#include "nbd_handshake.h"
#include "nbd_protocol.h"
#include <chrono>

#include "common/unique_fd.h"

namespace nbd {

class Connection {
 public:
  // Takes a connected, non-blocking socket and queues the greeting.
  Connection(UniqueFd socket, std::string peer, DiskExport &disk, const ExportInfo &info);

  int fd() const { return socket_.get(); }
  const std::string &peer() const { return peer_; }

  // Whether the event loop should wait for input / for room to send.
  bool wants_input() const;
  bool wants_output() const { return out_sent_ < out_.size(); }
  // True once the connection has nothing left to do and can be closed.
  bool finished() const;

  // Reads what the socket holds and serves every complete message.
  void on_readable();
  // Sends queued replies, then serves input held back while they waited.
  void on_writable();
  // The socket reported an error or hang-up.
  void on_error();
  // Server shutdown: read no more, send the replies already queued.
  void drain();
  // Drops the connection at once, queued replies or not.
  void abandon() { closed_ = true; }
  // True until the client has chosen the export (or the connection ends).
  bool negotiating() const {
    return !closed_ && (phase_ == Phase::kClientFlags || phase_ == Phase::kOptionHeader ||
                        phase_ == Phase::kOptionData);
  }
  // Ends a handshake that has gone on too long, with a message.
  void expire_handshake();
  // Once everything is sent on a closing connection: shuts down the
  // sending side and reads (and drops) what the client still sends, so
  // that closing the socket with unread requests in it does not reset the
  // connection and destroy replies the client has not read yet.  Gives up
  // after a short while.
  void settle();
  // True while a closing connection waits for the client to hang up.
  bool lingering() const { return !closed_ && write_shut_; }

 private:
  enum class Phase { kClientFlags, kOptionHeader, kOptionData, kRequest, kPayload, kClosing };

  size_t bytes_needed() const;
  void process();
  void step(std::span<const uint8_t> message);
  void on_option(std::span<const uint8_t> data);
  void on_request(std::span<const uint8_t> payload);
  void fail(const std::string &why);
  void close_after_output() { phase_ = Phase::kClosing; }
  void compact_input();
  void discard_input();

  UniqueFd socket_;
  std::string peer_;
  DiskExport &disk_;
  const ExportInfo &info_;

  Phase phase_ = Phase::kClientFlags;
  bool no_zeroes_ = false;
  bool closed_ = false;
  bool write_shut_ = false;
  bool peer_gone_ = false;
  std::chrono::steady_clock::time_point linger_until_{};
  OptionHeader option_;
  Request request_;

  WireBytes in_;
  size_t in_start_ = 0;
  WireBytes out_;
  size_t out_sent_ = 0;
};

}  // namespace nbd

#endif
