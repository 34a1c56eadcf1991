#include "nbd_session.h"

#include <algorithm>
#include <limits>

#include "request_check.h"
#include "request_handlers.h"

namespace dsktool::serve {

namespace {

// Refusals logged per connection; a client that keeps sending bad requests
// does not flood standard error.
constexpr unsigned kMaxRefusalsLogged = 100;
// Reads up to this long may run on the event loop's thread (short_job()).
constexpr uint32_t kMaxInlineRead = 64u << 10;

// A job short enough to run on the event loop's thread when nothing else
// runs: a read of a few blocks, which the hand-over to a worker and back
// would make several times slower.
bool short_job(const Job &job) {
  return !job.write && job.request.type == kCmdRead && job.request.length <= kMaxInlineRead;
}

// The bytes of the streamed write's piece being filled: up to the next
// piece boundary of the disk, or the request's end.
size_t piece_target(const WriteStream &stream) {
  const uint64_t boundary = (stream.next / kStreamPiece + 1) * kStreamPiece;
  return static_cast<size_t>(std::min(stream.end, boundary) - stream.next);
}

}  // namespace

Session::Session(Environment environment)
    : env_(std::move(environment)), queue_(env_.budget), admission_(env_.budget, queue_) {
  env_.budget.add_connection();
  WireBytes greeting;
  append_greeting(greeting);
  queue_.queue_small(std::move(greeting));
}

Session::~Session() { env_.budget.remove_connection(); }

// --- state --------------------------------------------------------------------

bool Session::wants_input() const {
  if (closing()) return false;
  // Payloads are read whatever the budget: an admitted one has its memory,
  // a refused one is dropped as it comes.
  if (reader_.in_payload()) return admission_.gate() != InputGate::piece_wait;
  return admission_.flowing() && admission_.room_for_message();
}

bool Session::idle() const {
  return reader_.between_requests() && admission_.flowing() && admission_.no_jobs() &&
         queue_.quiet();
}

bool Session::finished() const { return closing() && admission_.no_jobs() && queue_.quiet(); }

void Session::close(const std::string &why) {
  if (closing()) return;
  env_.log(why + "; closing the connection");
  enter_closing();
}

// The one way into closing: the reader takes nothing more and the gate
// shuts, which also has the workers wake the loop as their jobs end.
void Session::enter_closing() {
  reader_.close();
  admission_.close();
}

void Session::stop() {
  enter_closing();
  end_input();
}

void Session::input_ended() {
  if (closing()) return;
  if (!reader_.between_requests())
    env_.log(negotiating() ? "the client dropped the connection during the handshake"
                           : "the client dropped the connection in the middle of a request");
  enter_closing();
  end_input();
}

// No more input: a write whose payload never came in full is not run, and
// the jobs that are complete go ahead.
void Session::end_input() {
  abort_write_stream();
  admission_.drop_incomplete_write();
  submit_ready_jobs();
}

// --- input --------------------------------------------------------------------

void Session::feed(std::span<const uint8_t> bytes) {
  progress();
  consume(bytes);
  submit_ready_jobs();
}

void Session::resume_backlog() {
  const WireBytes rest = admission_.take_backlog();
  consume(rest);
  submit_ready_jobs();
}

void Session::retry() {
  if (closing()) return;
  if (queue_.sealed()) {
    close("a read failed after its simple reply had begun, which the protocol cannot report");
    return;
  }
  switch (admission_.gate()) {
    case InputGate::piece_wait:
      if (!queue_.write_piece_free(*write_stream_)) return;
      admission_.piece_freed();
      break;
    case InputGate::paused:
      if (!admission_.unpause()) return;
      break;
    case InputGate::holding: {
      const Admission::Result admitted = admission_.retry_held();
      if (admitted.kind == Admission::Admitted::held) return;
      start_admitted(admission_.held_request(), admitted);
      break;
    }
    case InputGate::open:
    case InputGate::closed:
      return;
  }
  resume_backlog();
}

void Session::consume(std::span<const uint8_t> input) {
  while (!input.empty()) {
    if (!admission_.flowing() ||
        (reader_.at_message_start() && !admission_.may_start_message())) {
      admission_.hold_input(input);
      return;
    }
    size_t room = std::numeric_limits<size_t>::max();
    if (write_stream_ && reader_.state() == ReadState::payload && !piece_ready(room)) {
      admission_.hold_input(input);
      return;
    }
    on_event(reader_.next(input, room));
  }
}

void Session::on_event(const ReaderEvent &event) {
  using Kind = ReaderEvent::Kind;
  if (event.kind == Kind::need_input) return;
  if (event.kind == Kind::payload) {
    if (write_stream_)
      take_stream_payload(event.data, event.last);
    else
      admission_.append_payload(event.data, event.last);
    return;
  }
  touch();
  switch (event.kind) {
    case Kind::violation: return close(event.error);
    case Kind::client_flags: negotiated_.no_zeroes = event.flags.no_zeroes; return;
    case Kind::option: return on_option(event);
    case Kind::request: return on_request(event.request);
    default: return;
  }
}

void Session::on_option(const ReaderEvent &event) {
  WireBytes reply;
  const OptionResult result =
      handle_option(event.option.option, event.data, env_.info, negotiated_, reply);
  queue_.queue_small(std::move(reply));
  switch (result.outcome) {
    case OptionOutcome::next_option: return;
    case OptionOutcome::transmission:
      reader_.start_transmission();
      established_ = true;
      return;
    case OptionOutcome::abort: return enter_closing();
    case OptionOutcome::reject: return close(result.message);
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
  queue_.queue_small(std::move(reply));
  reader_.skip_payload(payload);
}

void Session::on_request(const Request &request) {
  const RequestCheck check = check_request(request, env_.info, negotiated_);
  switch (check.verdict) {
    case RequestVerdict::disconnect: return close(check.reason);
    case RequestVerdict::refuse: return refuse(request, check.error, check.reason, check.payload);
    case RequestVerdict::serve: break;
  }
  if (request.type == kCmdDisc) return enter_closing();
  start_admitted(request, admission_.admit(request));
}

void Session::start_admitted(const Request &request, Admission::Result admitted) {
  switch (admitted.kind) {
    case Admission::Admitted::held: return;
    case Admission::Admitted::write_stream:
      start_write_stream(request, admitted.reserved);
      reader_.keep_payload(request.length);
      return;
    case Admission::Admitted::job:
      if (request.type == kCmdWrite) reader_.keep_payload(request.length);
      return;
  }
}

// --- jobs -----------------------------------------------------------------------

void Session::submit_ready_jobs() {
  const std::span<std::unique_ptr<Job>> jobs = admission_.complete_jobs();
  if (jobs.empty()) return;
  const int before = queue_.jobs_started(static_cast<int>(jobs.size()));
  // Short reads run on the event loop's thread when nothing else would
  // wait for it: no job is queued or running, and this request is the
  // only work or this is the only connection (its requests would only wait
  // for the hand-over to a worker and back, and a single client reading at
  // depth 16 gains half again).  While jobs run (a client's writes, which
  // take the workers' time, with its reads beside them) the reads go to
  // the workers too, side by side, rather than one by one on this thread:
  // a 70/30 mix at depth 16 gains a third.  With several clients the
  // workers serve them side by side.
  const bool alone = env_.executor.idle() &&
                     ((jobs.size() == 1 && before == 0) || env_.budget.connections() == 1);
  const bool structured = negotiated_.structured;
  for (std::unique_ptr<Job> &ready : jobs) {
    std::shared_ptr<Job> job(std::move(ready));
    if (!job->write && streamed(job->request)) {
      start_read_stream(job->request, job->reply_reserved);
      continue;
    }
    auto run = [self = shared_from_this(), job, structured] {
      HandlerResult result;
      if (!self->abandoned_.load(std::memory_order_relaxed)) {
        result = job->write ? handle_writes(job->offset, job->data, job->handles, job->fua,
                                            self->env_.disk)
                            : handle_request(job->request, self->env_.disk, structured);
        if (!result.failure.empty()) self->env_.log(result.failure);
        job->data = std::vector<uint8_t>();
      }
      self->after(
          self->queue_.finish(std::move(result.reply), job->reply_reserved, job->payload_reserved));
    };
    const bool short_read = short_job(*job);
    if (alone && short_read)
      run();
    else
      env_.executor.submit(std::move(run), this,
                           short_read ? JobLength::short_job : JobLength::long_job);
  }
  admission_.taken(jobs.size());
}

void Session::after(const ReplyQueue::After &after) {
  progress();
  if (after.emptied) touch();
  if (after.pump) pump();
  // The event loop sends what is left, lets held requests retry with the
  // memory given back, and closes a session that has finished; with none
  // of that to do it sleeps on.
  if (env_.wake && (after.wake || env_.budget.has_waiters())) env_.wake();
}

// --- output ---------------------------------------------------------------------

size_t Session::write_to(const Sink &sink) {
  const ReplyQueue::Sent sent = queue_.send(sink);
  if (sent.bytes > 0) progress();
  if (sent.emptied) touch();
  if (sent.pump) pump();
  return sent.bytes;
}

void Session::drop_output() {
  if (queue_.drop()) pump();
}

// --- streamed reads -------------------------------------------------------------

void Session::start_read_stream(const Request &request, size_t reserved) {
  auto stream = std::make_shared<ReadStream>();
  stream->request = request;
  stream->structured = negotiated_.structured;
  stream->reserved = reserved;
  stream->next = request.offset;
  stream->end = request.offset + request.length;
  queue_.add_read_stream(std::move(stream));
  pump();
}

// Starts decoding the next piece of the front streamed read when one of
// its pieces is free; ends streams that can send nothing more.
void Session::pump() {
  for (;;) {
    const ReplyQueue::Piece piece = queue_.next_piece(abandoned_.load(std::memory_order_relaxed));
    if (piece.ended) {
      if (env_.wake) env_.wake();
      continue;
    }
    if (!piece.stream) return;
    env_.executor.submit(
        [self = shared_from_this(), piece] {
          self->run_piece(piece.stream, piece.offset, piece.length);
        },
        this);
    return;
  }
}

void Session::run_piece(const std::shared_ptr<ReadStream> &stream, uint64_t offset,
                        uint32_t length) {
  PieceResult piece;
  if (!abandoned_.load(std::memory_order_relaxed))
    piece = read_piece(stream->request, offset, length, stream->structured, env_.disk);
  else
    piece.ends_reply = true;
  if (!piece.failure.empty()) env_.log(piece.failure);
  after(queue_.piece_done(*stream, std::move(piece), offset, length));
}

// --- streamed writes -------------------------------------------------------------

void Session::start_write_stream(const Request &request, size_t reserved) {
  auto stream = std::make_shared<WriteStream>();
  stream->handle = request.handle;
  stream->fua = (request.flags & kCmdFlagFua) != 0;
  stream->reserved = reserved;
  stream->next = request.offset;
  stream->end = request.offset + request.length;
  write_stream_ = std::move(stream);
  queue_.jobs_started(1);
}

// Whether the streamed write has a piece to fill, and how much room is
// left in it.  A new piece needs one of the stream's two: until a written
// one is free, the input waits.
bool Session::piece_ready(size_t &room) {
  WriteStream &stream = *write_stream_;
  const size_t target = piece_target(stream);
  if (stream.piece.empty()) {
    if (!queue_.take_write_piece(stream)) {
      admission_.wait_for_piece();
      return false;
    }
    stream.piece.reserve(target);
  }
  room = target - stream.piece.size();
  return true;
}

void Session::take_stream_payload(std::span<const uint8_t> data, bool last) {
  WriteStream &stream = *write_stream_;
  stream.piece.insert(stream.piece.end(), data.begin(), data.end());
  if (stream.piece.size() == piece_target(stream)) submit_write_piece();
  if (!last) return;
  const std::shared_ptr<WriteStream> done = std::move(write_stream_);
  write_stream_.reset();
  // Every piece written already: the reply (and a commit to storage with
  // FUA) is a job of its own, off the event loop.
  if (queue_.end_write_payload(*done, false))
    env_.executor.submit([self = shared_from_this(), done] { self->finish_write_stream(done); },
                         this);
}

void Session::submit_write_piece() {
  std::shared_ptr<WriteStream> stream = write_stream_;
  auto data = std::make_shared<std::vector<uint8_t>>(std::move(stream->piece));
  stream->piece = std::vector<uint8_t>();
  const uint64_t at = stream->next;
  stream->next += data->size();
  queue_.write_piece_started(*stream);
  env_.executor.submit(
      [self = shared_from_this(), stream, data, at] {
        std::string failure;
        if (!self->abandoned_.load(std::memory_order_relaxed) &&
            !self->queue_.write_outcome(*stream).aborted)
          failure = write_piece(at, *data, self->env_.disk);
        *data = std::vector<uint8_t>();
        self->write_piece_done(stream, failure);
      },
      this);
}

void Session::write_piece_done(const std::shared_ptr<WriteStream> &stream,
                               const std::string &failure) {
  if (!failure.empty()) env_.log(failure);
  const ReplyQueue::PieceWritten written = queue_.write_piece_done(*stream, failure.empty());
  if (written.last) return finish_write_stream(stream);
  progress();
  // The event loop holds the payload's input until a piece is free.
  if (env_.wake && written.wake) env_.wake();
}

void Session::finish_write_stream(const std::shared_ptr<WriteStream> &stream) {
  queue_.give_back(stream->reserved - kReplyReserve, stream->reserved - kReplyReserve);
  const ReplyQueue::WriteOutcome outcome = queue_.write_outcome(*stream);
  HandlerResult result;
  if (!outcome.aborted && !abandoned_.load(std::memory_order_relaxed)) {
    result = streamed_write_reply(stream->handle, outcome.written, stream->fua, env_.disk);
    if (!result.failure.empty()) env_.log(result.failure);
  }
  after(queue_.finish(std::move(result.reply), kReplyReserve, 0));
}

// The connection ends in the middle of a streamed write's payload: the
// pieces already written stay, and no reply is sent.
void Session::abort_write_stream() {
  if (!write_stream_) return;
  const std::shared_ptr<WriteStream> stream = std::move(write_stream_);
  write_stream_.reset();
  if (queue_.end_write_payload(*stream, true)) finish_write_stream(stream);
}

}  // namespace dsktool::serve
