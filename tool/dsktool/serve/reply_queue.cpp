#include "reply_queue.h"

#include <algorithm>

namespace dsktool::serve {

namespace {

// Parts handed to the sink at once.
constexpr int kMaxParts = 64;
// Small replies queued one after another are gathered into chunks of up to
// this many bytes: a flood of refusals costs its bytes, not an allocation
// and a queue entry each.
constexpr size_t kGatheredChunk = 64u << 10;

}  // namespace

ReplyQueue::~ReplyQueue() {
  const size_t held = reserved_ - released_;
  if (small_held_ > 0) budget_.release_small(small_held_);
  if (held > small_held_) budget_.release(held - small_held_, payload_reserved_ - payload_released_);
}

// --- memory and admission ---------------------------------------------------

bool ReplyQueue::reserve(size_t bytes, size_t payload) {
  // Without mu_ first: a reservation that the overstated figure allows,
  // the exact one allows too (a connection that holds more may take less).
  if (budget_.try_reserve(bytes, reserved_ - released_seen_, payload)) {
    reserved_ += bytes;
    payload_reserved_ += payload;
    return true;
  }
  const std::lock_guard<std::mutex> lock(mu_);
  released_seen_ = released_;
  if (!budget_.try_reserve(bytes, reserved_ - released_, payload)) {
    // The request is held: the release that makes room must wake the loop.
    loop_waits_ = true;
    return false;
  }
  reserved_ += bytes;
  payload_reserved_ += payload;
  return true;
}

void ReplyQueue::give_back(size_t bytes, size_t payload) {
  if (bytes == 0) return;
  const std::lock_guard<std::mutex> lock(mu_);
  give_back_locked(bytes, false, payload);
}

void ReplyQueue::give_back_locked(size_t bytes, bool small, size_t payload) {
  if (bytes == 0) return;
  released_ += bytes;
  if (small) {
    small_held_ -= bytes;
    budget_.release_small(bytes);
  } else {
    payload_released_ += payload;
    budget_.release(bytes, payload);
  }
}

void ReplyQueue::queue_small(WireBytes bytes) {
  const size_t size = bytes.size();
  if (size == 0) return;
  small_bound_ += size;
  reserved_ += size;
  const std::lock_guard<std::mutex> lock(mu_);
  small_held_ += size;
  budget_.take_small(size);
  if (dropped_ || sealed_) {
    give_back_locked(size, true);
    return;
  }
  if (defers_locked()) {
    deferred_.push_back({std::move(bytes), size, true});
    return;
  }
  if (!out_.empty() && out_.back().small && out_.back().bytes.size() + size <= kGatheredChunk) {
    Chunk &last = out_.back();
    last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.end());
    last.reserved += size;
    return;
  }
  out_.push_back({std::move(bytes), size, true});
}

// A connection that holds nothing may always start one message; any other
// needs to be within its cap of small replies, with room for those the
// message may bring.  (Requests are reserved when admitted.)
bool ReplyQueue::room_locked(size_t small_reply_bound) const {
  return reserved_ == released_ ||
         (small_held_ <= budget_.cap() && budget_.small_reply_fits(small_reply_bound));
}

// The second condition of room_locked() on the bounds: when it holds, so
// does room_locked().
bool ReplyQueue::room_by_bounds(size_t small_reply_bound) const {
  return small_bound_ <= budget_.cap() && budget_.small_reply_fits(small_reply_bound);
}

bool ReplyQueue::room_for_message(size_t small_reply_bound) const {
  if (room_by_bounds(small_reply_bound)) return true;
  const std::lock_guard<std::mutex> lock(mu_);
  return room_locked(small_reply_bound);
}

bool ReplyQueue::message_may_start(size_t waiting, int max_in_flight, size_t small_reply_bound) {
  const size_t max = static_cast<size_t>(max_in_flight);
  if (static_cast<size_t>(in_flight_bound_) + waiting < max && room_by_bounds(small_reply_bound))
    return true;
  // A decision to wait is taken under mu_, together with marking the loop
  // as waiting: the job whose end makes room then sees the mark.
  const std::lock_guard<std::mutex> lock(mu_);
  in_flight_bound_ = in_flight_;
  small_bound_ = small_held_;
  released_seen_ = released_;
  if (static_cast<size_t>(in_flight_) + waiting < max && room_locked(small_reply_bound)) return true;
  loop_waits_ = true;
  return false;
}

int ReplyQueue::jobs_started(int count) {
  in_flight_bound_ += count;
  const std::lock_guard<std::mutex> lock(mu_);
  const int before = in_flight_;
  in_flight_ += count;
  return before;
}

void ReplyQueue::set_loop_waits(bool waits) {
  const std::lock_guard<std::mutex> lock(mu_);
  loop_waits_ = waits;
}

bool ReplyQueue::quiet() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return in_flight_ == 0 && out_.empty();
}

bool ReplyQueue::has_output() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return !out_.empty();
}

bool ReplyQueue::sealed() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return sealed_;
}

// --- sending ------------------------------------------------------------------

bool ReplyQueue::defers_locked() const {
  return !read_streams_.empty() && !read_streams_.front()->structured;
}

void ReplyQueue::push_reply_locked(Chunk chunk) {
  if (defers_locked())
    deferred_.push_back(std::move(chunk));
  else
    out_.push_back(std::move(chunk));
}

void ReplyQueue::release_chunk_locked(const Chunk &chunk) {
  if (chunk.stream == nullptr) {
    give_back_locked(chunk.reserved, chunk.small);
    return;
  }
  ReadStream &stream = *chunk.stream;
  --stream.unsent;
  ++stream.free_pieces;
  pump_due_ = true;
  if (stream.produced_all && stream.unsent == 0 && !stream.running) stream_done_locked();
}

void ReplyQueue::release_deferred_locked() {
  for (const Chunk &chunk : deferred_) release_chunk_locked(chunk);
  deferred_.clear();
}

// The front streamed read has sent everything: its memory goes back, the
// replies held behind it are queued, and the next stream may start.
void ReplyQueue::stream_done_locked() {
  const std::shared_ptr<ReadStream> stream = std::move(read_streams_.front());
  read_streams_.pop_front();
  give_back_locked(stream->reserved, false);
  if (dropped_ || sealed_) {
    release_deferred_locked();
  } else {
    for (Chunk &chunk : deferred_) out_.push_back(std::move(chunk));
    deferred_.clear();
  }
  pump_due_ = true;
}

void ReplyQueue::send_locked(const Sink &sink, Sent &sent) {
  while (!out_.empty()) {
    iovec parts[kMaxParts];
    int count = 0;
    size_t offered = 0;
    for (auto it = out_.begin(); it != out_.end() && count < kMaxParts; ++it, ++count) {
      const size_t skip = count == 0 ? front_sent_ : 0;
      parts[count].iov_base = it->bytes.data() + skip;
      parts[count].iov_len = it->bytes.size() - skip;
      offered += parts[count].iov_len;
    }
    const ssize_t n = sink(parts, count);
    if (n <= 0) break;
    sent.bytes += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    while (left > 0 && !out_.empty()) {
      const size_t rest = out_.front().bytes.size() - front_sent_;
      if (left < rest) {
        front_sent_ += left;
        break;
      }
      left -= rest;
      release_chunk_locked(out_.front());
      out_.pop_front();
      front_sent_ = 0;
    }
    if (static_cast<size_t>(n) < offered) break;
  }
  sent.emptied = out_.empty();
}

ReplyQueue::Sent ReplyQueue::send(const Sink &sink) {
  Sent sent;
  const std::lock_guard<std::mutex> lock(mu_);
  send_locked(sink, sent);
  sent.pump = pump_due_;
  return sent;
}

void ReplyQueue::set_direct_sink(Sink sink) {
  const std::lock_guard<std::mutex> lock(mu_);
  direct_sink_ = std::move(sink);
}

bool ReplyQueue::drop() {
  const std::lock_guard<std::mutex> lock(mu_);
  dropped_ = true;
  release_deferred_locked();
  std::deque<Chunk> dropped = std::move(out_);
  out_.clear();
  front_sent_ = 0;
  for (const Chunk &chunk : dropped) release_chunk_locked(chunk);
  return pump_due_;
}

ReplyQueue::After ReplyQueue::finish(WireBytes reply, size_t reserved, size_t payload) {
  After after;
  const std::lock_guard<std::mutex> lock(mu_);
  give_back_locked(payload, false, payload);
  const bool first = out_.empty();
  if (!reply.empty() && !dropped_ && !sealed_)
    push_reply_locked({std::move(reply), reserved});
  else
    give_back_locked(reserved, false);
  // Sent from here when nothing was waiting before it: the event loop
  // need not wake up for it.
  if (first && direct_sink_) {
    Sent sent;
    send_locked(direct_sink_, sent);
  }
  --in_flight_;
  after.pump = pump_due_;
  after.emptied = out_.empty();
  // The event loop sends what is left, and lets a paused, holding or
  // closing session go on.
  after.wake = !out_.empty() || loop_waits_;
  return after;
}

// --- streamed reads ---------------------------------------------------------------

void ReplyQueue::add_read_stream(std::shared_ptr<ReadStream> stream) {
  const std::lock_guard<std::mutex> lock(mu_);
  read_streams_.push_back(std::move(stream));
}

ReplyQueue::Piece ReplyQueue::next_piece(bool abandoned) {
  Piece piece;
  const std::lock_guard<std::mutex> lock(mu_);
  pump_due_ = false;
  if (read_streams_.empty()) return piece;
  ReadStream &stream = *read_streams_.front();
  if (stream.running || stream.produced_all) return piece;
  if (dropped_ || sealed_ || abandoned) {
    stream.produced_all = true;
    if (stream.unsent == 0) stream_done_locked();
    --in_flight_;
    piece.ended = true;
    return piece;
  }
  if (stream.free_pieces == 0) return piece;
  --stream.free_pieces;
  stream.running = true;
  piece.stream = read_streams_.front();
  piece.offset = stream.next;
  // Up to the next piece boundary of the disk, or the request's end.
  const uint64_t boundary = (stream.next / kStreamPiece + 1) * kStreamPiece;
  piece.length = static_cast<uint32_t>(std::min(stream.end, boundary) - stream.next);
  stream.next += piece.length;
  return piece;
}

ReplyQueue::PieceQueued ReplyQueue::piece_done(ReadStream &stream, PieceResult piece,
                                               uint64_t offset, uint32_t length) {
  PieceQueued queued;
  const std::lock_guard<std::mutex> lock(mu_);
  stream.running = false;
  queued.last = piece.ends_reply || offset + length == stream.end;
  if (queued.last) stream.produced_all = true;
  if (piece.broken) {
    // The simple reply promised data it cannot deliver: nothing may be
    // sent after what is queued, and the connection is to be closed.
    sealed_ = true;
    release_deferred_locked();
  }
  const bool first = out_.empty();
  if (!piece.bytes.empty() && !dropped_) {
    out_.push_back({std::move(piece.bytes), 0, false, &stream});
    ++stream.unsent;
  } else {
    ++stream.free_pieces;
  }
  if (stream.produced_all && stream.unsent == 0) stream_done_locked();
  if (first && direct_sink_) {
    Sent sent;
    send_locked(direct_sink_, sent);
  }
  if (queued.last) --in_flight_;
  queued.pump = true;
  queued.emptied = out_.empty();
  queued.sealed = sealed_;
  queued.wake = !out_.empty() || queued.last || sealed_ || loop_waits_;
  return queued;
}

// --- streamed writes ----------------------------------------------------------------

bool ReplyQueue::take_write_piece(WriteStream &stream) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (stream.free_pieces == 0) {
    loop_waits_ = true;  // the piece that comes free wakes the loop
    return false;
  }
  --stream.free_pieces;
  return true;
}

bool ReplyQueue::write_piece_free(const WriteStream &stream) const {
  const std::lock_guard<std::mutex> lock(mu_);
  return stream.free_pieces > 0;
}

void ReplyQueue::write_piece_started(WriteStream &stream) {
  const std::lock_guard<std::mutex> lock(mu_);
  ++stream.outstanding;
}

ReplyQueue::PieceWritten ReplyQueue::write_piece_done(WriteStream &stream, bool ok) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (!ok) stream.failed = true;
  ++stream.free_pieces;
  return {--stream.outstanding == 0, loop_waits_};
}

bool ReplyQueue::end_write_payload(WriteStream &stream, bool aborted) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (aborted) stream.aborted = true;
  return --stream.outstanding == 0;
}

ReplyQueue::WriteOutcome ReplyQueue::write_outcome(const WriteStream &stream) const {
  const std::lock_guard<std::mutex> lock(mu_);
  return {stream.aborted, !stream.failed};
}

}  // namespace dsktool::serve
