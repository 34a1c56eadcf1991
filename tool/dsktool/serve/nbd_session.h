// The protocol engine of one client connection, without the socket: bytes
// the client sent go in, bytes to send come out.  Three parts do the work:
//   - NbdReader turns the bytes into events (flags, options, requests,
//     payload), pure and single-threaded;
//   - Admission decides which requests go ahead within the memory budget,
//     merges adjacent writes, and shuts the input while a request is held
//     or the connection is paused;
//   - ReplyQueue holds what the worker threads share with the session:
//     the replies queued, the memory held, the streams' pieces.
// The session answers options and refusals itself, hands jobs to an
// Executor, and streams reads and writes longer than kStreamPiece piece
// by piece: a streamed read's reply is sent as it is decoded; a streamed
// write's payload is written a piece at a time and answered once all of
// them are.  A failure in the middle of a streamed read ends a structured
// reply with an error chunk; a simple reply cannot be taken back once its
// header has gone, so the connection is closed after what was sent.
//
// Input and state calls come from one thread (the server's event loop);
// jobs finish on the executor's threads, where they touch only the
// ReplyQueue, the disk and the few atomics below.  A Session lives in a
// shared_ptr: jobs keep it alive until they finish.
#ifndef DSKTOOL_SERVE_NBD_SESSION_H
#define DSKTOOL_SERVE_NBD_SESSION_H

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "disk_export.h"
#include "memory_budget.h"
#include "nbd_handshake.h"
#include "nbd_reader.h"
#include "reply_queue.h"
#include "request_admission.h"
#include "worker_pool.h"

namespace dsktool::serve {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = ReplyQueue::Sink;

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
  // The memory budget may have room again, a job may have ended: resumes
  // held input.
  void retry();

  // Output: hands the queued bytes to `sink` in order until it takes fewer
  // than offered (or fails, returning a negative count).  Returns the
  // bytes taken.
  size_t write_to(const Sink &sink);
  bool has_output() const { return queue_.has_output(); }
  // The sink a job that finishes may send its reply through at once, on
  // its own thread, when nothing is queued before it (null: none).  The
  // owner of the socket clears it before closing the socket.
  void set_direct_sink(Sink sink) { queue_.set_direct_sink(std::move(sink)); }
  // The connection is gone: jobs not started yet are dropped unrun.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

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
  bool wants_bulk_input() const { return reader_.in_payload(); }
  // Until the client has chosen the export (or the session ends).
  bool negotiating() const { return reader_.negotiating(); }
  // Once the client has chosen the export: the handshake is finished.
  bool established() const { return established_; }
  // In transmission, between requests, with nothing running or queued.
  bool idle() const;
  // Closing and nothing left to send or to finish: the socket can go.
  bool finished() const;
  bool closing() const { return reader_.state() == ReadState::closed; }
  // The last time a message arrived or all output was sent.
  Clock::time_point last_activity() const {
    return Clock::time_point(Clock::duration(last_activity_.load(std::memory_order_relaxed)));
  }
  // The last time any input was taken, any output sent or a job finished.
  Clock::time_point last_progress() const {
    return Clock::time_point(Clock::duration(last_progress_.load(std::memory_order_relaxed)));
  }

 private:
  void consume(std::span<const uint8_t> input);
  void resume_backlog();
  void on_event(const ReaderEvent &event);
  void on_option(const ReaderEvent &event);
  void on_request(const Request &request);
  void start_admitted(const Request &request, Admission::Result admitted);
  void refuse(const Request &request, uint32_t error, const std::string &reason,
              uint32_t payload);
  void enter_closing();
  void end_input();
  void submit_ready_jobs();
  // After a ReplyQueue call, with its mutex released.
  void after(const ReplyQueue::After &after);
  // Streamed reads.
  void start_read_stream(const Request &request, size_t reserved);
  void pump();
  void run_piece(const std::shared_ptr<ReadStream> &stream, uint64_t offset, uint32_t length);
  // Streamed writes.
  void start_write_stream(const Request &request, size_t reserved);
  bool piece_ready(size_t &room);
  void take_stream_payload(std::span<const uint8_t> data, bool last);
  void submit_write_piece();
  void write_piece_done(const std::shared_ptr<WriteStream> &stream, const std::string &failure);
  void finish_write_stream(const std::shared_ptr<WriteStream> &stream);
  void abort_write_stream();

  void touch() { last_activity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void progress() { last_progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  const Environment env_;

  // Event loop only.
  NbdReader reader_;
  Negotiated negotiated_;
  bool established_ = false;
  unsigned refusals_logged_ = 0;
  // The streamed write whose payload is arriving.
  std::shared_ptr<WriteStream> write_stream_;

  // Shared with the workers; internally locked.
  ReplyQueue queue_;
  // Event loop only; declared after the queue it reserves through.
  Admission admission_;

  // The only atomics of a session, each read without the queue's mutex:
  //   abandoned_: set once by the event loop, read by jobs as they start.
  //     Relaxed: it publishes nothing; a job that misses it runs as if the
  //     connection were alive, and its reply is never sent.
  //   last_activity_, last_progress_: clock ticks, set by the loop and by
  //     jobs, read by the loop for its timeouts.  Relaxed: each is a value
  //     on its own, and a tick seen late only moves a timeout later.
  std::atomic<bool> abandoned_{false};
  std::atomic<Clock::rep> last_activity_{Clock::now().time_since_epoch().count()};
  std::atomic<Clock::rep> last_progress_{Clock::now().time_since_epoch().count()};
};

}  // namespace dsktool::serve

#endif
