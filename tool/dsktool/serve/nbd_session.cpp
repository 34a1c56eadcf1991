#include "nbd_session.h"

#include <algorithm>

#include "request_check.h"
#include "request_handlers.h"

namespace dsktool::serve {

namespace {

// Adjacent writes are merged into one library call up to a 32nd of the
// memory budget, within these bounds.  The library holds a stored form of
// every whole block of a call while it runs, as much again as the data, so
// the merged length times the writing threads is memory on top of the
// budget.
constexpr size_t kMinMergedWrite = 256u << 10;
constexpr size_t kMaxMergedWrite = 8u << 20;

size_t merged_write_limit(const MemoryBudget &budget) {
  return std::clamp(budget.total() / 32, kMinMergedWrite, kMaxMergedWrite);
}
// Reserved for each reply that carries no data.
constexpr size_t kReplyReserve = 64;
// Refusals logged per connection; a client that keeps sending bad requests
// does not flood standard error.
constexpr unsigned kMaxRefusalsLogged = 100;
// Parts handed to the sink at once.
constexpr int kMaxParts = 64;
// Requests of one connection running or queued at once; beyond, the
// connection is not read until some finish.
constexpr int kMaxInFlight = 64;
// Reads up to this long may run on the event loop's thread (short_job()).
constexpr uint32_t kMaxInlineRead = 64u << 10;
// The most one message can add in small replies: a refusal with its
// message, or the replies to one option (each information item once).
constexpr size_t kSmallReplyBound = 8u << 10;
// Small replies queued one after another are gathered into chunks of up to
// this many bytes: a flood of refusals costs its bytes, not an allocation
// and a queue entry each.
constexpr size_t kGatheredChunk = 64u << 10;

// The end of the stream piece that starts at `at`: the next piece boundary
// of the disk, or the request's end.
uint64_t piece_end(uint64_t at, uint64_t end) {
  return std::min<uint64_t>(end, (at / kStreamPiece + 1) * kStreamPiece);
}

// Whether a READ or WRITE is streamed in pieces.
bool streamed(const Request &request) {
  return (request.type == kCmdRead || request.type == kCmdWrite) &&
         request.length > kStreamPiece;
}

// Pieces of one streamed request in memory at once: one decoded (or
// written) while the other is on the wire.
constexpr int kStreamPieces = 2;

}  // namespace

// A streamed read.  Guarded by the session's out_mutex_.
struct Session::ReadStream {
  Request request;
  bool structured = false;
  size_t reserved = 0;  // given back once the last piece is sent
  uint64_t next = 0;    // where the next piece starts
  uint64_t end = 0;
  int free_pieces = kStreamPieces;
  bool running = false;       // a piece is being decoded
  bool produced_all = false;  // the last piece (or the error ending it) is queued
  int unsent = 0;             // pieces queued and not sent yet
};

// A streamed write.  The piece being filled belongs to the event loop;
// the rest is shared with the jobs writing the pieces.
struct Session::WriteStream {
  uint64_t handle = 0;
  bool fua = false;
  size_t reserved = 0;  // given back with the reply
  uint64_t next = 0;    // where the piece being filled goes
  uint64_t end = 0;
  std::vector<uint8_t> piece;
  std::atomic<int> free_pieces{kStreamPieces};
  // Pieces being written, and one more while the payload arrives: whoever
  // brings it to zero sends the reply.
  std::atomic<int> outstanding{1};
  std::atomic<bool> aborted{false};  // the payload never came in full
  std::atomic<bool> failed{false};
};

// One unit of work for the executor: a request, or one or more adjacent
// writes with their data.
struct Session::Job {
  Request request;
  bool write = false;
  // Writes: where the merged data goes, the data, the cookies it answers.
  // A plain vector: appending to it and growing it are block copies, where
  // WireBytes' allocator would copy byte by byte.
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  std::vector<uint64_t> handles;
  bool fua = false;
  bool complete = true;  // false while the last write's data is arriving
  size_t payload_reserved = 0;
  size_t reply_reserved = 0;
};

Session::Session(Environment environment) : env_(std::move(environment)) {
  env_.budget.add_connection();
  WireBytes greeting;
  append_greeting(greeting);
  queue_small(std::move(greeting));
}

Session::~Session() {
  if (held_request_) env_.budget.remove_waiter();
  if (paused_) env_.budget.remove_waiter();
  const size_t small = small_held_.load();
  give_back_small(small);
  give_back(held_bytes_.load());
  env_.budget.remove_connection();
}

bool Session::reserve(size_t bytes) {
  if (!env_.budget.try_reserve(bytes, held_bytes_.load(std::memory_order_relaxed))) return false;
  held_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void Session::give_back(size_t bytes) {
  if (bytes == 0) return;
  held_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  env_.budget.release(bytes);
}

void Session::give_back_small(size_t bytes) {
  if (bytes == 0) return;
  small_held_.fetch_sub(bytes, std::memory_order_relaxed);
  held_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  env_.budget.release_small(bytes);
}

void Session::release_chunk(const Chunk &chunk) {
  if (chunk.stream != nullptr) {
    ReadStream &stream = *chunk.stream;
    --stream.unsent;
    ++stream.free_pieces;
    pump_due_ = true;
    if (stream.produced_all && stream.unsent == 0 && !stream.running) stream_done_locked();
    return;
  }
  if (chunk.small)
    give_back_small(chunk.reserved);
  else
    give_back(chunk.reserved);
}

void Session::queue_small(WireBytes bytes) {
  // Small replies the session must queue at once (option replies,
  // refusals).  room_for_message() made sure they fit before the message
  // was taken; here they are counted.
  const size_t size = bytes.size();
  if (size == 0) return;
  small_held_.fetch_add(size, std::memory_order_relaxed);
  held_bytes_.fetch_add(size, std::memory_order_relaxed);
  env_.budget.take_small(size);
  const std::lock_guard<std::mutex> lock(out_mutex_);
  if (output_dropped_ || sealed_) {
    give_back_small(size);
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

void Session::drop_output() {
  bool due = false;
  {
    const std::lock_guard<std::mutex> lock(out_mutex_);
    output_dropped_ = true;
    for (const Chunk &chunk : deferred_) release_chunk(chunk);
    deferred_.clear();
    std::deque<Chunk> dropped = std::move(out_);
    out_.clear();
    for (const Chunk &chunk : dropped) release_chunk(chunk);
    front_sent_ = 0;
    due = pump_due_;
  }
  if (due) pump();
}

bool Session::defers_locked() const {
  return !read_streams_.empty() && !read_streams_.front()->structured;
}

void Session::queue(WireBytes bytes, size_t reserved) {
  if (bytes.empty()) {
    give_back(reserved);
    return;
  }
  const std::lock_guard<std::mutex> lock(out_mutex_);
  if (output_dropped_) {
    give_back(reserved);
    return;
  }
  out_.push_back({std::move(bytes), reserved});
}

bool Session::has_output() const {
  const std::lock_guard<std::mutex> lock(out_mutex_);
  return !out_.empty();
}

void Session::set_direct_sink(Sink sink) {
  const std::lock_guard<std::mutex> lock(out_mutex_);
  direct_sink_ = std::move(sink);
}

size_t Session::write_to(const Sink &sink) {
  size_t sent = 0;
  bool due = false;
  {
    const std::lock_guard<std::mutex> lock(out_mutex_);
    sent = send_locked(sink);
    due = pump_due_;
  }
  if (due) pump();
  return sent;
}

size_t Session::send_locked(const Sink &sink) {
  size_t total = 0;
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
    const ssize_t sent = sink(parts, count);
    if (sent <= 0) break;
    total += static_cast<size_t>(sent);
    size_t left = static_cast<size_t>(sent);
    while (left > 0 && !out_.empty()) {
      Chunk &front = out_.front();
      const size_t rest = front.bytes.size() - front_sent_;
      if (left < rest) {
        front_sent_ += left;
        left = 0;
        break;
      }
      left -= rest;
      release_chunk(front);
      out_.pop_front();
      front_sent_ = 0;
    }
    if (static_cast<size_t>(sent) < offered) break;
  }
  if (total > 0) progress();
  if (out_.empty()) touch();
  return total;
}

bool Session::wants_input() const {
  if (phase_ == Phase::closing) return false;
  // Payloads are read whatever the budget: an admitted one has its memory,
  // a refused one is dropped as it comes.
  if (phase_ == Phase::payload) return !stream_held_;
  if (phase_ == Phase::discard) return true;
  return !held_request_ && !paused_ && room_for_message();
}

bool Session::room_for_message() const {
  // A connection that holds nothing may always start one message; any
  // other needs to be within its cap of small replies, with room for
  // those the message may bring.  (Requests are reserved when admitted.)
  return held_bytes_.load(std::memory_order_relaxed) == 0 ||
         (small_held_.load(std::memory_order_relaxed) <= env_.budget.cap() &&
          env_.budget.small_reply_fits(kSmallReplyBound));
}

bool Session::negotiating() const {
  return phase_ == Phase::client_flags || phase_ == Phase::option_header ||
         phase_ == Phase::option_data;
}

bool Session::idle() const {
  return phase_ == Phase::request_header && small_.empty() && !held_request_ && !paused_ &&
         ready_.empty() && in_flight_.load() == 0 && !has_output();
}

bool Session::finished() const {
  return phase_ == Phase::closing && in_flight_.load() == 0 && ready_.empty() && !has_output();
}

void Session::close(const std::string &why) {
  if (phase_ == Phase::closing) return;
  env_.log(why + "; closing the connection");
  phase_ = Phase::closing;
  update_loop_waits();
}

void Session::stop() {
  phase_ = Phase::closing;
  update_loop_waits();
  abort_write_stream();
  drop_incomplete_write();
  submit_ready_jobs();
}

void Session::drop_incomplete_write() {
  if (ready_.empty() || ready_.back()->complete) return;
  // Writes whose data never came in full are not run, not even the ones
  // merged into the same job before it.
  give_back(ready_.back()->payload_reserved + ready_.back()->reply_reserved);
  ready_.pop_back();
}

void Session::input_ended() {
  if (phase_ == Phase::closing) return;
  const bool between_requests = phase_ == Phase::request_header && small_.empty();
  if (!between_requests)
    env_.log(negotiating() ? "the client dropped the connection during the handshake"
                           : "the client dropped the connection in the middle of a request");
  phase_ = Phase::closing;
  update_loop_waits();
  abort_write_stream();
  drop_incomplete_write();
  submit_ready_jobs();
}

void Session::feed(std::span<const uint8_t> bytes) {
  progress();
  if (held_request_ || paused_ || stream_held_) {
    backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
    return;
  }
  consume(bytes);
  update_loop_waits();
  submit_ready_jobs();
}

void Session::update_loop_waits() {
  loop_waits_.store(paused_ || held_request_ || stream_held_ || phase_ == Phase::closing,
                    std::memory_order_release);
}

bool Session::too_busy() const {
  return in_flight_.load(std::memory_order_relaxed) + static_cast<int>(ready_.size()) >=
         kMaxInFlight;
}

void Session::resume_backlog() {
  WireBytes rest = std::move(backlog_);
  backlog_.clear();
  consume(rest);
  update_loop_waits();
  submit_ready_jobs();
}

void Session::retry() {
  if (broken_.load(std::memory_order_acquire) && phase_ != Phase::closing) {
    close("a read failed after its simple reply had begun, which the protocol cannot report");
    return;
  }
  if (stream_held_ && phase_ != Phase::closing &&
      write_stream_->free_pieces.load(std::memory_order_acquire) > 0) {
    stream_held_ = false;
    resume_backlog();
    return;
  }
  if (paused_ && phase_ != Phase::closing && !too_busy() && room_for_message()) {
    paused_ = false;
    env_.budget.remove_waiter();
    resume_backlog();
    return;
  }
  if (!held_request_ || phase_ == Phase::closing) return;
  const unsigned long seen = env_.budget.releases();
  if (seen == budget_seen_) return;  // nothing was given back since the last try
  budget_seen_ = seen;
  if (!admit(held_)) return;
  held_request_ = false;
  env_.budget.remove_waiter();
  WireBytes rest = std::move(backlog_);
  backlog_.clear();
  consume(rest);
  update_loop_waits();
  submit_ready_jobs();
}

size_t Session::fixed_bytes_needed() const {
  switch (phase_) {
    case Phase::client_flags: return kClientFlagsSize;
    case Phase::option_header: return kOptionHeaderSize;
    case Phase::option_data: return option_.length;
    case Phase::request_header: return kRequestSize;
    default: return 0;
  }
}

void Session::consume(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (phase_ == Phase::closing) return;  // what the client still sends is dropped
    if (held_request_ || stream_held_) {
      backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
      return;
    }
    const bool message_starts = (phase_ == Phase::request_header ||
                                 phase_ == Phase::option_header) && small_.empty();
    if (message_starts && (too_busy() || !room_for_message())) {
      // Enough of this connection's requests are running or queued, or it
      // holds its cap of small replies: the rest waits, and the connection
      // is not read, until some finish or their replies are sent.  Every
      // release may make room: it wakes the event loop to retry.
      paused_ = true;
      env_.budget.add_waiter();
      backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
      return;
    }
    if (phase_ == Phase::payload && write_stream_) {
      take_stream_payload(bytes);
      continue;
    }
    if (phase_ == Phase::payload) {
      Job &job = *ready_.back();
      const size_t n = std::min<size_t>(payload_left_, bytes.size());
      job.data.insert(job.data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      payload_left_ -= static_cast<uint32_t>(n);
      if (payload_left_ == 0) {
        job.complete = true;
        phase_ = Phase::request_header;
      }
      continue;
    }
    if (phase_ == Phase::discard) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(discard_left_, bytes.size()));
      bytes = bytes.subspan(n);
      discard_left_ -= n;
      if (discard_left_ == 0) phase_ = Phase::request_header;
      continue;
    }
    const size_t need = fixed_bytes_needed();
    const size_t n = std::min(need - small_.size(), bytes.size());
    small_.insert(small_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (small_.size() == need) step();
  }
}

void Session::step() {
  touch();
  WireBytes message = std::move(small_);
  small_.clear();
  switch (phase_) {
    case Phase::client_flags: {
      const ClientFlags flags = parse_client_flags(message);
      if (!flags.ok) return close(flags.error);
      negotiated_.no_zeroes = flags.no_zeroes;
      phase_ = Phase::option_header;
      return;
    }
    case Phase::option_header:
      option_ = parse_option_header(message);
      if (!option_.ok) return close(option_.error);
      phase_ = Phase::option_data;
      if (option_.length == 0) on_option({});
      return;
    case Phase::option_data:
      return on_option(message);
    case Phase::request_header:
      return on_request(decode_request(message));
    default:
      return;
  }
}

void Session::on_option(std::span<const uint8_t> data) {
  WireBytes reply;
  const OptionResult result = handle_option(option_.option, data, env_.info, negotiated_, reply);
  queue_small(std::move(reply));
  switch (result.outcome) {
    case OptionOutcome::next_option:
      phase_ = Phase::option_header;
      return;
    case OptionOutcome::transmission:
      phase_ = Phase::request_header;
      established_ = true;
      return;
    case OptionOutcome::abort:
      phase_ = Phase::closing;
      return;
    case OptionOutcome::reject:
      close(result.message);
      return;
  }
}

void Session::refuse(const Request &request, uint32_t error, const std::string &reason,
                     uint32_t payload) {
  if (refusals_logged_ < kMaxRefusalsLogged) {
    ++refusals_logged_;
    env_.log("refused " + command_name(request.type) + " of " + std::to_string(request.length) +
             " bytes at offset " + std::to_string(request.offset) + ": " + reason +
             (refusals_logged_ == kMaxRefusalsLogged ? " (further refusals are not logged)"
                                                     : ""));
  }
  WireBytes reply;
  append_refusal(reply, request, error, reason, negotiated_.structured);
  queue_small(std::move(reply));
  if (payload > 0) {
    discard_left_ = payload;
    phase_ = Phase::discard;
  }
}

void Session::on_request(const Request &request) {
  const RequestCheck check = check_request(request, env_.info, negotiated_);
  switch (check.verdict) {
    case RequestVerdict::disconnect:
      return close(check.reason);
    case RequestVerdict::refuse:
      return refuse(request, check.error, check.reason, check.payload);
    case RequestVerdict::serve:
      break;
  }
  if (request.type == kCmdDisc) {
    disconnect_ = true;
    phase_ = Phase::closing;
    return;
  }
  if (!admit(request)) {
    held_request_ = true;
    env_.budget.add_waiter();
    held_ = request;
    budget_seen_ = env_.budget.releases();
  }
}

// Reserves what `request` needs and turns it into a job (or the growing end
// of one); false when the budget has no room yet.
bool Session::admit(const Request &request) {
  if (streamed(request)) {
    // Two pieces, for the request's whole life.
    Request piece = request;
    piece.length = kStreamPiece;
    const size_t need = kStreamPieces * (request.type == kCmdRead ? reply_bytes_needed(piece)
                                                                  : size_t{kStreamPiece}) +
                        kReplyReserve;
    if (!reserve(need)) return false;
    if (request.type == kCmdRead) {
      auto job = std::make_unique<Job>();
      job->request = request;
      job->reply_reserved = need;
      ready_.push_back(std::move(job));
      return true;
    }
    auto stream = std::make_shared<WriteStream>();
    stream->handle = request.handle;
    stream->fua = (request.flags & kCmdFlagFua) != 0;
    stream->reserved = need;
    stream->next = request.offset;
    stream->end = request.offset + request.length;
    write_stream_ = std::move(stream);
    in_flight_.fetch_add(1);
    payload_left_ = request.length;
    phase_ = Phase::payload;
    return true;
  }
  if (request.type != kCmdWrite) {
    const size_t need = reply_bytes_needed(request);
    if (!reserve(need)) return false;
    auto job = std::make_unique<Job>();
    job->request = request;
    job->reply_reserved = need;
    ready_.push_back(std::move(job));
    return true;
  }
  const size_t need = size_t{request.length} + kReplyReserve;
  if (!reserve(need)) return false;
  const bool fua = (request.flags & kCmdFlagFua) != 0;
  Job *last = ready_.empty() ? nullptr : ready_.back().get();
  const bool merges = last != nullptr && last->write && last->complete && last->fua == fua &&
                      last->offset + last->data.size() == request.offset &&
                      last->data.size() + request.length <= merged_write_limit(env_.budget);
  if (!merges) {
    auto job = std::make_unique<Job>();
    job->request = request;
    job->write = true;
    job->offset = request.offset;
    job->fua = fua;
    job->data.reserve(request.length);
    ready_.push_back(std::move(job));
    last = ready_.back().get();
  }
  last->handles.push_back(request.handle);
  last->payload_reserved += request.length;
  last->reply_reserved += kReplyReserve;
  if (request.length > 0) {
    last->complete = false;
    payload_left_ = request.length;
    phase_ = Phase::payload;
  }
  return true;
}

// A job short enough to run on the event loop's thread when nothing else
// runs: a read of a few blocks, which the hand-over to a worker and back
// would make several times slower.
static bool short_job(const Request &request, bool write) {
  return !write && request.type == kCmdRead && request.length <= kMaxInlineRead;
}

void Session::submit_ready_jobs() {
  size_t count = ready_.size();
  if (count > 0 && !ready_.back()->complete) --count;  // its data is still arriving
  // Short reads run on the event loop's thread when nothing else would
  // wait for it: this request is the only work, or this is the only
  // connection (its requests would only wait for the hand-over to a
  // worker and back, and a single client at depth 16 gains half again).
  // With several clients the workers serve them side by side.
  const bool alone = (count == 1 && in_flight_.load() == 0 && env_.executor.idle()) ||
                     env_.budget.connections() == 1;
  for (size_t i = 0; i < count; ++i) {
    std::shared_ptr<Job> job(std::move(ready_[i]));
    in_flight_.fetch_add(1);
    if (!job->write && streamed(job->request)) {
      start_read_stream(job->request, job->reply_reserved);
      continue;
    }
    auto self = shared_from_this();
    const bool structured = negotiated_.structured;
    auto run = [self, job, structured] {
      if (self->abandoned_.load(std::memory_order_acquire)) {
        self->give_back(job->payload_reserved);
        self->finish({}, job->reply_reserved);
        return;
      }
      HandlerResult result =
          job->write ? handle_writes(job->offset, job->data, job->handles, job->fua, self->env_.disk)
                     : handle_request(job->request, self->env_.disk, structured);
      if (!result.failure.empty()) self->env_.log(result.failure);
      job->data = std::vector<uint8_t>();
      self->give_back(job->payload_reserved);
      self->finish(std::move(result.reply), job->reply_reserved);
    };
    if (alone && short_job(job->request, job->write))
      run();
    else
      env_.executor.submit(std::move(run), this,
                           short_job(job->request, job->write) ? JobLength::short_job
                                                               : JobLength::long_job);
  }
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(count));
}

void Session::finish(WireBytes reply, size_t reserved) {
  bool left = false;
  bool due = false;
  {
    const std::lock_guard<std::mutex> lock(out_mutex_);
    const bool first = out_.empty();
    if (!reply.empty() && !output_dropped_ && !sealed_) {
      if (defers_locked())
        deferred_.push_back({std::move(reply), reserved});
      else
        out_.push_back({std::move(reply), reserved});
    } else {
      held_bytes_.fetch_sub(reserved, std::memory_order_relaxed);
      env_.budget.release(reserved);
    }
    // Sent from here when nothing was waiting before it: the event loop
    // need not wake up for it.
    if (first && direct_sink_) send_locked(direct_sink_);
    left = !out_.empty();
    due = pump_due_;
  }
  if (due) pump();
  progress();
  in_flight_.fetch_sub(1);
  // The event loop sends what is left, lets held requests retry with the
  // memory given back, and closes a session that has finished; with none
  // of that to do it sleeps on.
  if (env_.wake && (left || loop_waits_.load(std::memory_order_acquire) ||
                    env_.budget.has_waiters()))
    env_.wake();
}

void Session::start_read_stream(const Request &request, size_t reserved) {
  auto stream = std::make_shared<ReadStream>();
  stream->request = request;
  stream->structured = negotiated_.structured;
  stream->reserved = reserved;
  stream->next = request.offset;
  stream->end = request.offset + request.length;
  {
    const std::lock_guard<std::mutex> lock(out_mutex_);
    read_streams_.push_back(std::move(stream));
  }
  pump();
}

// Starts decoding the next piece of the front streamed read when one of
// its pieces is free; ends streams that can send nothing more.
void Session::pump() {
  for (;;) {
    std::shared_ptr<ReadStream> stream;
    uint64_t at = 0;
    uint32_t length = 0;
    bool ended = false;
    {
      const std::lock_guard<std::mutex> lock(out_mutex_);
      pump_due_ = false;
      if (read_streams_.empty()) return;
      stream = read_streams_.front();
      if (stream->running || stream->produced_all) return;
      if (output_dropped_ || sealed_ || abandoned_.load(std::memory_order_acquire)) {
        stream->produced_all = true;
        ended = true;
        if (stream->unsent == 0) stream_done_locked();
      } else {
        if (stream->free_pieces == 0) return;
        --stream->free_pieces;
        stream->running = true;
        at = stream->next;
        length = static_cast<uint32_t>(piece_end(at, stream->end) - at);
        stream->next += length;
      }
    }
    if (ended) {
      in_flight_.fetch_sub(1);
      if (env_.wake) env_.wake();
      continue;
    }
    auto self = shared_from_this();
    env_.executor.submit([self, stream, at, length] { self->run_piece(stream, at, length); },
                         this);
    return;
  }
}

void Session::run_piece(const std::shared_ptr<ReadStream> &stream, uint64_t offset,
                        uint32_t length) {
  PieceResult piece;
  if (!abandoned_.load(std::memory_order_acquire))
    piece = read_piece(stream->request, offset, length, stream->structured, env_.disk);
  else
    piece.ends_reply = true;
  if (!piece.failure.empty()) env_.log(piece.failure);
  bool left = false;
  bool last = false;
  {
    const std::lock_guard<std::mutex> lock(out_mutex_);
    stream->running = false;
    last = piece.ends_reply || offset + length == stream->end;
    if (last) stream->produced_all = true;
    if (piece.broken) {
      // The simple reply promised data it cannot deliver: nothing may be
      // sent after what is queued, and the connection is to be closed.
      sealed_ = true;
      broken_.store(true, std::memory_order_release);
      for (const Chunk &chunk : deferred_) release_chunk(chunk);
      deferred_.clear();
    }
    const bool first = out_.empty();
    if (!piece.bytes.empty() && !output_dropped_) {
      out_.push_back({std::move(piece.bytes), 0, false, stream.get()});
      ++stream->unsent;
    } else {
      ++stream->free_pieces;
    }
    if (stream->produced_all && stream->unsent == 0) stream_done_locked();
    if (first && direct_sink_) send_locked(direct_sink_);
    left = !out_.empty();
  }
  progress();
  if (last) in_flight_.fetch_sub(1);
  pump();
  if (env_.wake && (left || last || broken_.load(std::memory_order_relaxed) ||
                    loop_waits_.load(std::memory_order_acquire) || env_.budget.has_waiters()))
    env_.wake();
}

// The front streamed read has sent everything: its memory goes back, the
// replies held behind it are queued, and the next stream may start.
bool Session::stream_done_locked() {
  const std::shared_ptr<ReadStream> stream = read_streams_.front();
  read_streams_.pop_front();
  give_back(stream->reserved);
  if (output_dropped_ || sealed_) {
    for (const Chunk &chunk : deferred_) release_chunk(chunk);
  } else {
    for (Chunk &chunk : deferred_) out_.push_back(std::move(chunk));
  }
  deferred_.clear();
  pump_due_ = true;
  return true;
}

void Session::take_stream_payload(std::span<const uint8_t> &bytes) {
  WriteStream &stream = *write_stream_;
  const size_t target = piece_end(stream.next, stream.end) - stream.next;
  if (stream.piece.empty()) {
    // A new piece needs one of the stream's two: until a written one is
    // free, the input waits.
    if (stream.free_pieces.load(std::memory_order_acquire) == 0) {
      // Told before looking again: a piece finishing in between either
      // sees that the loop waits and wakes it, or is seen here.
      stream_held_ = true;
      loop_waits_.store(true, std::memory_order_seq_cst);
      if (stream.free_pieces.load(std::memory_order_seq_cst) == 0) {
        backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
        bytes = {};
        return;
      }
      stream_held_ = false;
      update_loop_waits();
    }
    stream.free_pieces.fetch_sub(1, std::memory_order_acq_rel);
    stream.piece.reserve(target);
  }
  const size_t n = std::min(target - stream.piece.size(), bytes.size());
  stream.piece.insert(stream.piece.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  bytes = bytes.subspan(n);
  payload_left_ -= static_cast<uint32_t>(n);
  if (stream.piece.size() == target) submit_write_piece();
  if (payload_left_ > 0) return;
  phase_ = Phase::request_header;
  const std::shared_ptr<WriteStream> done = std::move(write_stream_);
  write_stream_.reset();
  if (done->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Every piece is written already: the reply (and a commit to storage
    // with FUA) is a job of its own, off the event loop.
    auto self = shared_from_this();
    env_.executor.submit([self, done] { self->finish_write_stream(done); }, this);
  }
}

void Session::submit_write_piece() {
  std::shared_ptr<WriteStream> stream = write_stream_;
  auto data = std::make_shared<std::vector<uint8_t>>(std::move(stream->piece));
  stream->piece = std::vector<uint8_t>();
  const uint64_t at = stream->next;
  stream->next += data->size();
  stream->outstanding.fetch_add(1, std::memory_order_acq_rel);
  auto self = shared_from_this();
  env_.executor.submit(
      [self, stream, data, at] {
        std::string failure;
        if (!self->abandoned_.load(std::memory_order_acquire) &&
            !stream->aborted.load(std::memory_order_acquire))
          failure = write_piece(at, *data, self->env_.disk);
        *data = std::vector<uint8_t>();
        self->write_piece_done(stream, failure.empty(), std::move(failure));
      },
      this);
}

void Session::write_piece_done(const std::shared_ptr<WriteStream> &stream, bool ok,
                               std::string failure) {
  if (!ok) {
    stream->failed.store(true, std::memory_order_release);
    env_.log(failure);
  }
  stream->free_pieces.fetch_add(1, std::memory_order_seq_cst);
  const bool loop_waits = loop_waits_.load(std::memory_order_seq_cst);
  if (stream->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    finish_write_stream(stream);
    return;
  }
  progress();
  // The event loop holds the payload's input until a piece is free.
  if (env_.wake && loop_waits) env_.wake();
}

void Session::finish_write_stream(const std::shared_ptr<WriteStream> &stream) {
  give_back(stream->reserved - kReplyReserve);
  if (stream->aborted.load(std::memory_order_acquire) ||
      abandoned_.load(std::memory_order_acquire)) {
    finish({}, kReplyReserve);
    return;
  }
  HandlerResult result = streamed_write_reply(
      stream->handle, !stream->failed.load(std::memory_order_acquire), stream->fua, env_.disk);
  if (!result.failure.empty()) env_.log(result.failure);
  finish(std::move(result.reply), kReplyReserve);
}

// The connection ends in the middle of a streamed write's payload: the
// pieces already written stay, and no reply is sent.
void Session::abort_write_stream() {
  stream_held_ = false;
  if (!write_stream_) return;
  const std::shared_ptr<WriteStream> stream = std::move(write_stream_);
  write_stream_.reset();
  stream->aborted.store(true, std::memory_order_release);
  if (stream->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1)
    finish_write_stream(stream);
}

}  // namespace dsktool::serve
