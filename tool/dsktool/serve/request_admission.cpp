#include "request_admission.h"

#include <algorithm>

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
// Merged calls of write data in flight per thread that stores them: one
// running, one queued behind it.
constexpr size_t kCallsPerWriter = 2;

size_t merged_write_limit(size_t budget) { return std::clamp(budget / 32, kMinMergedWrite, kMaxMergedWrite); }
// Requests of one connection running or queued at once; beyond, the
// connection is not read until some finish.
constexpr int kMaxInFlight = 64;
// The most one message can add in small replies: a refusal with its
// message, or the replies to one option (each information item once).
constexpr size_t kSmallReplyBound = 8u << 10;

bool waits_on_budget(InputGate gate) {
  return gate == InputGate::paused || gate == InputGate::holding;
}

}  // namespace

size_t write_payload_limit(size_t budget, unsigned writers) {
  return std::max(kCallsPerWriter * std::max(writers, 1u) * merged_write_limit(budget),
                  size_t{kStreamPieces} * kStreamPiece);
}

size_t least_memory_budget() {
  Request piece;
  piece.type = kCmdRead;
  piece.length = kStreamPiece;
  const size_t largest = kStreamPieces * std::max(reply_bytes_needed(piece), size_t{kStreamPiece}) + kReplyReserve;
  constexpr size_t kMib = size_t{1} << 20;
  return (4 * largest + kMib - 1) / kMib * kMib;
}

Admission::~Admission() {
  if (waits_on_budget(gate_)) budget_.remove_waiter();
}

// Every change of the gate goes through here: a shut gate makes the
// workers wake the event loop as their jobs end, and one waiting on the
// budget makes every release in the server do so.
void Admission::set_gate(InputGate to) {
  const InputGate from = gate_;
  enter(gate_, to);
  if (waits_on_budget(from)) budget_.remove_waiter();
  if (waits_on_budget(to)) budget_.add_waiter();
  queue_.set_loop_waits(to != InputGate::open);
}

void Admission::close() {
  if (gate_ != InputGate::closed) set_gate(InputGate::closed);
  backlog_ = WireBytes();
}

void Admission::hold_input(std::span<const uint8_t> bytes) {
  if (gate_ == InputGate::closed) return;  // what the client still sends is dropped
  backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
}

WireBytes Admission::take_backlog() {
  WireBytes rest = std::move(backlog_);
  backlog_.clear();
  return rest;
}

bool Admission::may_start_message() {
  if (queue_.message_may_start(ready_.size(), kMaxInFlight, kSmallReplyBound)) return true;
  // Enough of this connection's requests are running or queued, or it
  // holds its cap of small replies: the rest waits, and the connection is
  // not read, until some finish or their replies are sent.
  set_gate(InputGate::paused);
  return false;
}

bool Admission::unpause() {
  if (!queue_.message_may_start(ready_.size(), kMaxInFlight, kSmallReplyBound)) return false;
  set_gate(InputGate::open);
  return true;
}

bool Admission::room_for_message() const { return queue_.room_for_message(kSmallReplyBound); }

Admission::Result Admission::admit(const Request &request) {
  // Read before trying: a release between the try and the hold is then
  // seen as a change by the next retry.
  const unsigned long seen = budget_.releases();
  const Result result = try_admit(request);
  if (result.kind == Admitted::held) {
    held_ = request;
    budget_seen_ = seen;
    set_gate(InputGate::holding);
  }
  return result;
}

Admission::Result Admission::retry_held() {
  const unsigned long seen = budget_.releases();
  if (seen == budget_seen_) return {Admitted::held, 0};  // nothing given back since
  budget_seen_ = seen;
  const Result result = try_admit(held_);
  if (result.kind != Admitted::held) set_gate(InputGate::open);
  return result;
}

Admission::Result Admission::try_admit(const Request &request) {
  if (streamed(request)) {
    // Two pieces, for the request's whole life.
    Request piece = request;
    piece.length = kStreamPiece;
    const size_t pieces = kStreamPieces * (request.type == kCmdRead ? reply_bytes_needed(piece)
                                                                    : size_t{kStreamPiece});
    const size_t need = pieces + kReplyReserve;
    if (!queue_.reserve(need, request.type == kCmdWrite ? pieces : 0)) return {Admitted::held, 0};
    if (request.type == kCmdWrite) return {Admitted::write_stream, need};
    auto job = std::make_unique<Job>();
    job->request = request;
    job->reply_reserved = need;
    ready_.push_back(std::move(job));
    return {Admitted::job, need};
  }
  if (request.type != kCmdWrite) {
    const size_t need = reply_bytes_needed(request);
    if (!queue_.reserve(need)) return {Admitted::held, 0};
    auto job = std::make_unique<Job>();
    job->request = request;
    job->reply_reserved = need;
    ready_.push_back(std::move(job));
    return {Admitted::job, need};
  }
  const size_t need = size_t{request.length} + kReplyReserve;
  if (!queue_.reserve(need, request.length)) return {Admitted::held, 0};
  const bool fua = (request.flags & kCmdFlagFua) != 0;
  Job *last = ready_.empty() ? nullptr : ready_.back().get();
  const bool merges = last != nullptr && last->write && last->complete && last->fua == fua &&
                      last->offset + last->data.size() == request.offset &&
                      last->data.size() + request.length <= merged_write_limit(budget_.total());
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
  if (request.length > 0) last->complete = false;
  return {Admitted::job, need};
}

void Admission::append_payload(std::span<const uint8_t> data, bool last) {
  Job &job = *ready_.back();
  job.data.insert(job.data.end(), data.begin(), data.end());
  if (last) job.complete = true;
}

std::span<std::unique_ptr<Job>> Admission::complete_jobs() {
  size_t count = ready_.size();
  if (count > 0 && !ready_.back()->complete) --count;  // its data is still arriving
  return std::span(ready_).first(count);
}

void Admission::taken(size_t count) {
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(count));
}

void Admission::drop_incomplete_write() {
  if (ready_.empty() || ready_.back()->complete) return;
  queue_.give_back(ready_.back()->payload_reserved + ready_.back()->reply_reserved,
                   ready_.back()->payload_reserved);
  ready_.pop_back();
}

}  // namespace dsktool::serve
