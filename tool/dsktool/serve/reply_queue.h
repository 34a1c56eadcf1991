// What a session shares with the threads that run its requests: the bytes
// queued for the client, the memory they and the requests in flight hold,
// and the state of the streamed reads and writes.  It is the only part of
// a session that worker threads touch, and all of it is behind one mutex.
//
// Lock order (do not take an earlier lock while holding a later one):
//   1. ReplyQueue::mu_
//   2. nothing: while mu_ is held, the queue calls only MemoryBudget (lock
//      free) and the direct sink (one non-blocking sendmsg).  The executor
//      (whose lanes have their own mutexes), the log and the event loop's
//      wake are called with mu_ released, by the session.
//
// Replies go out in the order they are queued, except that while a
// streamed read with a simple reply is sending, the replies finishing
// meanwhile wait behind it (simple replies cannot be interleaved).  A
// failure in the middle of such a reply seals the queue: nothing more is
// queued, and the session closes once what was queued is sent.
#ifndef DSKTOOL_SERVE_REPLY_QUEUE_H
#define DSKTOOL_SERVE_REPLY_QUEUE_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "memory_budget.h"
#include "nbd_protocol.h"
#include "request_handlers.h"
#include "wire_bytes.h"

namespace dsktool::serve {

// Reads and writes longer than this are streamed in pieces of this size.
inline constexpr uint32_t kStreamPiece = 2u << 20;
// Pieces of one streamed request in memory at once: one decoded (or
// written) while the other is on the wire.
inline constexpr int kStreamPieces = 2;

// A streamed read.  Set before it is queued and constant after: request,
// structured, reserved, end.  The rest is protected by ReplyQueue::mu_.
struct ReadStream {
  Request request;
  bool structured = false;
  size_t reserved = 0;  // given back once the last piece is sent
  uint64_t end = 0;
  uint64_t next = 0;  // where the next piece starts
  int free_pieces = kStreamPieces;
  bool running = false;       // a piece is being decoded
  bool produced_all = false;  // the last piece (or the error ending it) is queued
  int unsent = 0;             // pieces queued and not sent yet
};

// A streamed write.  Set before the payload starts and constant after:
// handle, fua, reserved, end.  Event loop only: next, piece.  The rest is
// protected by ReplyQueue::mu_.
struct WriteStream {
  uint64_t handle = 0;
  bool fua = false;
  size_t reserved = 0;  // given back with the reply
  uint64_t end = 0;
  uint64_t next = 0;  // where the piece being filled goes
  std::vector<uint8_t> piece;
  int free_pieces = kStreamPieces;
  // Pieces being written, and one more while the payload arrives: whoever
  // brings it to zero sends the reply.
  int outstanding = 1;
  bool aborted = false;  // the payload never came in full
  bool failed = false;   // a piece was not written
};

class ReplyQueue {
 public:
  // Hands queued bytes over until it takes fewer than offered (or fails,
  // returning a negative count).
  using Sink = std::function<ssize_t(const iovec *parts, int count)>;

  // What the caller does once mu_ is released: `pump` the streamed reads
  // (a piece was sent or a stream ended), `wake` the event loop (output is
  // left to send, or the loop waits for jobs to finish).
  struct After {
    bool pump = false;
    bool wake = false;
    bool emptied = false;  // nothing is left to send
  };

  explicit ReplyQueue(MemoryBudget &budget) : budget_(budget) {}
  // Gives back all the connection still holds.
  ~ReplyQueue();
  ReplyQueue(const ReplyQueue &) = delete;
  ReplyQueue &operator=(const ReplyQueue &) = delete;

  // --- the event loop: memory and admission -----------------------------
  // Reserves `bytes` of the budget for a request, `payload` of them for
  // write data.
  bool reserve(size_t bytes, size_t payload = 0);
  // Counts and queues a small reply (an option reply, a refusal) that
  // message_may_start() made room for.
  void queue_small(WireBytes bytes);
  // Whether a message may be read now, with `waiting` more jobs not yet
  // submitted: fewer than `max_in_flight` requests running or queued, and
  // room for the small replies a message may bring.  If not, the loop is
  // marked as waiting in the same step, so that the job whose end makes
  // room wakes it.
  bool message_may_start(size_t waiting, int max_in_flight, size_t small_reply_bound);
  // The same question, without marking the loop.
  bool room_for_message(size_t small_reply_bound) const;
  // `count` jobs are handed to the executor (or started inline).  Returns
  // how many were in flight before.
  int jobs_started(int count);
  // Whether the event loop must hear of every job that finishes.
  void set_loop_waits(bool waits);
  // Nothing running or queued to send.
  bool quiet() const;
  bool has_output() const;
  // A simple streamed reply failed midway: the connection must close.
  bool sealed() const;

  // --- the event loop: sending -------------------------------------------
  struct Sent {
    size_t bytes = 0;
    bool pump = false;
    bool emptied = false;  // nothing is left to send
  };
  Sent send(const Sink &sink);
  // The sink a job that finishes may send its reply through at once, on
  // its own thread, when nothing is queued before it (null: none).
  void set_direct_sink(Sink sink);
  // The client is gone: queued and future replies are dropped.  Returns
  // whether to pump.
  bool drop();

  // --- any thread: jobs ending --------------------------------------------
  // A job ends with `reply` (empty: nothing to send), giving back
  // `reserved` once the reply is sent and `payload` (its write data) now.
  After finish(WireBytes reply, size_t reserved, size_t payload);
  // Gives back memory at once, `payload` of it write data.
  void give_back(size_t bytes, size_t payload = 0);

  // --- streamed reads -----------------------------------------------------
  void add_read_stream(std::shared_ptr<ReadStream> stream);
  // The next piece to decode, if the front stream has one free; or, with
  // `ended`, a stream that can send nothing more (output dropped, queue
  // sealed, connection `abandoned`) and now counts as finished.
  struct Piece {
    std::shared_ptr<ReadStream> stream;
    uint64_t offset = 0;
    uint32_t length = 0;
    bool ended = false;
  };
  Piece next_piece(bool abandoned);
  struct PieceQueued : After {
    bool last = false;    // the stream's last piece: the request is done
    bool sealed = false;  // the queue is sealed (now or before)
  };
  PieceQueued piece_done(ReadStream &stream, PieceResult piece, uint64_t offset,
                         uint32_t length);

  // --- streamed writes ----------------------------------------------------
  // Takes a free piece for the payload to fill.  Without one, marks the
  // loop as waiting in the same step and returns false.
  bool take_write_piece(WriteStream &stream);
  bool write_piece_free(const WriteStream &stream) const;
  void write_piece_started(WriteStream &stream);
  // A piece was written (`ok`) or not.  `last`: the caller finishes the
  // stream; `wake`: the loop waits for the piece.
  struct PieceWritten {
    bool last = false;
    bool wake = false;
  };
  PieceWritten write_piece_done(WriteStream &stream, bool ok);
  // The payload has all arrived (or never will: `aborted`).  True when
  // every piece is written already and the caller finishes the stream.
  bool end_write_payload(WriteStream &stream, bool aborted);
  struct WriteOutcome {
    bool aborted = false;
    bool written = false;
  };
  WriteOutcome write_outcome(const WriteStream &stream) const;

 private:
  struct Chunk {
    WireBytes bytes;
    size_t reserved = 0;           // budget bytes given back once sent
    bool small = false;            // small replies, gathered into one chunk
    ReadStream *stream = nullptr;  // a piece of this streamed read
  };
  bool defers_locked() const;
  void push_reply_locked(Chunk chunk);
  void send_locked(const Sink &sink, Sent &sent);
  void release_chunk_locked(const Chunk &chunk);
  void give_back_locked(size_t bytes, bool small, size_t payload = 0);
  void stream_done_locked();
  bool room_locked(size_t small_reply_bound) const;
  void release_deferred_locked();

  MemoryBudget &budget_;
  mutable std::mutex mu_;
  std::deque<Chunk> out_;     /* protected by mu_ */
  size_t front_sent_ = 0;     /* protected by mu_: bytes of out_.front() sent */
  std::deque<Chunk> deferred_;  /* protected by mu_: behind a simple streamed read */
  // Streamed reads admitted, the front one sending.
  std::deque<std::shared_ptr<ReadStream>> read_streams_; /* protected by mu_ */
  bool pump_due_ = false;     /* protected by mu_: a stream may go on */
  bool sealed_ = false;       /* protected by mu_ */
  bool dropped_ = false;      /* protected by mu_: the client is gone */
  Sink direct_sink_;          /* protected by mu_ */
  // The budget bytes this connection holds are reserved_ - released_:
  // only the event loop takes (requests, small replies), and anyone gives
  // back.  released_seen_ is released_ as the loop last read it, so that
  // reserved_ - released_seen_ overstates what is held.
  size_t reserved_ = 0;       /* event loop only: taken, ever */
  size_t released_ = 0;       /* protected by mu_: given back, ever */
  size_t released_seen_ = 0;  /* event loop only */
  size_t small_held_ = 0;     /* protected by mu_: the part held in small replies */
  // The part held in write data, counted the same way.
  size_t payload_reserved_ = 0;  /* event loop only */
  size_t payload_released_ = 0;  /* protected by mu_ */
  int in_flight_ = 0;         /* protected by mu_: jobs started and not finished */
  bool loop_waits_ = false;   /* protected by mu_ */
  // Upper bounds of in_flight_ and small_held_, which only the event loop
  // raises: while they leave room, a message may start without taking mu_
  // (the loop would otherwise take it for every request while workers
  // hold it to send).  Refreshed whenever a check takes mu_.
  int in_flight_bound_ = 0;   /* event loop only */
  size_t small_bound_ = 0;    /* event loop only */
  bool room_by_bounds(size_t small_reply_bound) const;
};

}  // namespace dsktool::serve

#endif
