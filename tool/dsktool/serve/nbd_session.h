// The protocol engine of one client connection, without the socket: bytes
// the client sent go in, bytes to send come out.  It parses the handshake
// and the requests, checks each request once, reserves the memory it will
// need, and hands the work to an Executor; replies are queued as the jobs
// finish, in any order, each carrying the client's cookie.
//
// Adjacent writes that arrive together are merged into one library call.
// Reads and writes longer than kStreamPiece are streamed in pieces of that
// size, on piece boundaries of the disk: a connection reserves two pieces
// for such a request when it is admitted and keeps that reservation until
// the request is done, so one piece is decoded (or written) while the
// other is on the wire, and a request of any size needs no more memory
// than that.  A streamed read's reply is sent piece by piece as it is
// decoded; the replies of other requests that finish meanwhile wait behind
// it when the client reads simple replies (which cannot be interleaved).
// A failure in the middle of a streamed read ends a structured reply with
// an error chunk; a simple reply cannot be taken back once its header has
// gone, so the connection is closed after what was sent.  A streamed
// write's payload is read a piece at a time, each piece written as it
// completes, and the reply sent once all of them are.
// A request that finds the memory budget spent is held, with the input
// after it, until retry() finds room.  The budget decides only where a new
// message may start: the payload of a write already admitted is always
// read (its memory is reserved), and so is the payload of a refused write,
// which is dropped as it comes.  A connection over its cap, or one whose
// small reply would not fit, stops taking input at the next message, even
// in the middle of what was read, until its replies have been sent.
//
// Input and state calls come from one thread (the server's event loop);
// jobs finish on the executor's threads.  A Session lives in a shared_ptr:
// jobs keep it alive until they finish.
#ifndef DSKTOOL_SERVE_NBD_SESSION_H
#define DSKTOOL_SERVE_NBD_SESSION_H

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "disk_export.h"
#include "memory_budget.h"
#include "nbd_handshake.h"
#include "nbd_protocol.h"
#include "wire_bytes.h"
#include "worker_pool.h"

namespace dsktool::serve {

// Reads and writes longer than this are streamed in pieces of this size.
inline constexpr uint32_t kStreamPiece = 2u << 20;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Environment {
    DiskExport &disk;
    const ExportInfo &info;
    Executor &executor;
    MemoryBudget &budget;
    // Called from any thread when a job has queued output.
    std::function<void()> wake;
    // One line for the user about this connection.
    std::function<void(const std::string &)> log;
  };

  // Queues the greeting.
  explicit Session(Environment environment);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Input.
  void feed(std::span<const uint8_t> bytes);
  // The client has closed its sending side.
  void input_ended();
  // The memory budget may have room again: resumes a held request.
  void retry();

  // Output: hands the queued bytes to `sink` in order until it takes fewer
  // than offered (or fails, returning a negative count).  Returns the
  // bytes taken.
  using Sink = std::function<ssize_t(const iovec *parts, int count)>;
  size_t write_to(const Sink &sink);
  bool has_output() const;
  // The sink a job that finishes may send its reply through at once, on
  // its own thread, when nothing is queued before it (null: none).  The
  // owner of the socket clears it before closing the socket.
  void set_direct_sink(Sink sink);
  // The connection is gone: jobs not started yet are dropped unrun.
  void abandon() { abandoned_.store(true, std::memory_order_release); }

  // Ends the session after the replies already due: with a message, for a
  // protocol violation or a timeout; quietly, for a server shutdown.
  void close(const std::string &why);
  void stop();

  // The client is gone for good: nothing more can be sent to it.  Replies
  // queued or still to come are dropped; what runs finishes.
  void drop_output();

  // Whether the caller should read the socket for this session.
  bool wants_input() const;
  // Whether what comes next is a write's payload, worth reading in bulk;
  // between messages a little is read at a time, so that a client sending
  // a flood of requests holds the event loop only briefly.
  bool wants_bulk_input() const { return phase_ == Phase::payload || phase_ == Phase::discard; }
  // Until the client has chosen the export (or the session ends).
  bool negotiating() const;
  // Once the client has chosen the export: the handshake is finished.
  bool established() const { return established_; }
  // In transmission, between requests, with nothing running or queued.
  bool idle() const;
  // Closing and nothing left to send or to finish: the socket can go.
  bool finished() const;
  bool closing() const { return phase_ == Phase::closing; }
  // The last time a message arrived or all output was sent.
  Clock::time_point last_activity() const {
    return Clock::time_point(Clock::duration(last_activity_.load(std::memory_order_relaxed)));
  }
  // The last time any input was taken, any output sent or a job finished.
  Clock::time_point last_progress() const {
    return Clock::time_point(Clock::duration(last_progress_.load(std::memory_order_relaxed)));
  }

 private:
  enum class Phase {
    client_flags,
    option_header,
    option_data,
    request_header,
    payload,  // a write's data, kept
    discard,  // a refused write's data, skipped
    closing,
  };
  struct Job;
  struct ReadStream;
  struct WriteStream;

  size_t fixed_bytes_needed() const;
  // Feeds the input held back while the session waited and carries on
  // with the requests it completes.
  void resume_backlog();
  void consume(std::span<const uint8_t> bytes);
  void step();
  void on_option(std::span<const uint8_t> data);
  void on_request(const Request &request);
  bool admit(const Request &request);
  void refuse(const Request &request, uint32_t error, const std::string &reason,
              uint32_t payload);
  void submit_ready_jobs();
  bool too_busy() const;
  bool room_for_message() const;
  void drop_incomplete_write();
  void finish(WireBytes reply, size_t reserved);
  void queue(WireBytes bytes, size_t reserved);
  bool reserve(size_t bytes);
  void queue_small(WireBytes bytes);
  void give_back(size_t bytes);
  void give_back_small(size_t bytes);
  // Streamed reads: queued in order, the front one producing pieces.
  void start_read_stream(const Request &request, size_t reserved);
  void pump();
  void run_piece(const std::shared_ptr<ReadStream> &stream, uint64_t offset, uint32_t length);
  bool stream_done_locked();
  // Streamed writes: the payload arriving piece by piece.
  void take_stream_payload(std::span<const uint8_t> &bytes);
  void submit_write_piece();
  void write_piece_done(const std::shared_ptr<WriteStream> &stream, bool ok, std::string failure);
  void finish_write_stream(const std::shared_ptr<WriteStream> &stream);
  void abort_write_stream();

  Environment env_;
  Phase phase_ = Phase::client_flags;
  Negotiated negotiated_;
  OptionHeader option_;
  WireBytes small_;  // the fixed-size message or option data being gathered
  uint64_t discard_left_ = 0;
  uint32_t payload_left_ = 0;
  bool disconnect_ = false;  // DISC received
  bool established_ = false;
  unsigned refusals_logged_ = 0;
  // Clock ticks; also set by the worker that sends the last queued byte.
  std::atomic<Clock::rep> last_activity_{Clock::now().time_since_epoch().count()};
  std::atomic<Clock::rep> last_progress_{Clock::now().time_since_epoch().count()};
  void touch() { last_activity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void progress() { last_progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // A request whose memory could not be reserved, and the input after it.
  bool held_request_ = false;
  // Too many requests in flight (too_busy()), or no room for the reply of
  // the next message (room_for_message()).
  bool paused_ = false;
  Request held_;
  WireBytes backlog_;
  unsigned long budget_seen_ = 0;

  // Jobs of the current input, submitted once their input is complete.
  std::vector<std::unique_ptr<Job>> ready_;

  std::atomic<size_t> held_bytes_{0};
  std::atomic<size_t> small_held_{0};  // the part of held_bytes_ in small replies
  std::atomic<int> in_flight_{0};
  std::atomic<bool> abandoned_{false};
  // Set while the event loop must hear of every finished job: the session
  // is paused, holds a request, or is closing.
  std::atomic<bool> loop_waits_{false};
  void update_loop_waits();

  mutable std::mutex out_mutex_;
  struct Chunk {
    WireBytes bytes;
    size_t reserved = 0;  // budget bytes given back once sent
    bool small = false;   // small replies, gathered into one chunk
    ReadStream *stream = nullptr;  // a piece of this streamed read
  };
  std::deque<Chunk> out_;
  // Streamed reads admitted, the front one sending; all guarded by
  // out_mutex_, as are the replies held behind a simple streamed reply.
  std::deque<std::shared_ptr<ReadStream>> read_streams_;
  std::deque<Chunk> deferred_;
  bool pump_due_ = false;  // a piece was sent: the stream may go on
  // A simple streamed reply failed midway: nothing more is queued, and the
  // event loop closes the connection once what was queued is sent.
  bool sealed_ = false;
  std::atomic<bool> broken_{false};
  bool defers_locked() const;
  // The streamed write whose payload is arriving (event loop only), and
  // whether its input waits for a piece to be free.
  std::shared_ptr<WriteStream> write_stream_;
  bool stream_held_ = false;
  size_t front_sent_ = 0;
  Sink direct_sink_;  // guarded by out_mutex_
  bool output_dropped_ = false;  // guarded by out_mutex_
  size_t send_locked(const Sink &sink);
  void release_chunk(const Chunk &chunk);
};

}  // namespace dsktool::serve

#endif
