// Which requests of a connection go ahead, and when its input flows.
// Each checked request reserves the memory its reply (and payload) needs
// from the server's budget before it becomes a job; adjacent writes that
// arrive together are merged into one job (one library call).  A request
// that finds the budget spent is held, with the input after it, until a
// retry finds room.  The budget decides only where a new message may
// start: the payload of a write already admitted is always read (its
// memory is reserved), and so is the payload of a refused one, dropped as
// it comes.  A connection with too many requests in flight, or one whose
// small replies would not fit, pauses at the next message until some
// finish or are sent.
//
// Reads and writes longer than kStreamPiece are streamed: they reserve two
// pieces for their whole life, so a request of any size needs no more
// memory than that.
//
// Event loop only.
#ifndef DSKTOOL_SERVE_REQUEST_ADMISSION_H
#define DSKTOOL_SERVE_REQUEST_ADMISSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "memory_budget.h"
#include "nbd_protocol.h"
#include "reply_queue.h"
#include "session_states.h"
#include "wire_bytes.h"

namespace dsktool::serve {

// Reserved for each reply that carries no data.
inline constexpr size_t kReplyReserve = 64;

// The write data in flight (memory_budget.h) that keeps `writers` threads
// busy storing it: two merged calls each, and at least one streamed
// write's pieces.  A budget raised for speed merges longer calls, and so
// raises it too.
size_t write_payload_limit(size_t budget, unsigned writers);

// The least memory budget, in whole MiB: one with a quarter that holds a
// client's largest request (a streamed read's two pieces with their reply
// headers).  A connection that holds nothing, with a request larger than
// its share, finds that quarter beside the half that small replies may
// take (memory_budget.h); in a smaller budget such a request would wait
// for as long as other clients leave their refusals unread.
size_t least_memory_budget();

// Whether a READ or WRITE is streamed in pieces.
inline bool streamed(const Request &request) {
  return (request.type == kCmdRead || request.type == kCmdWrite) &&
         request.length > kStreamPiece;
}

// One unit of work for the executor: a request, or one or more adjacent
// writes with their data.
struct Job {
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

class Admission {
 public:
  Admission(MemoryBudget &budget, ReplyQueue &queue) : budget_(budget), queue_(queue) {}
  ~Admission();
  Admission(const Admission &) = delete;
  Admission &operator=(const Admission &) = delete;

  InputGate gate() const { return gate_; }
  bool flowing() const { return gate_ == InputGate::open; }

  // Keeps input that arrives while the gate is shut (drops it once closed).
  void hold_input(std::span<const uint8_t> bytes);
  // The input kept, for the session to feed again once the gate opens.
  WireBytes take_backlog();

  // At the start of a message: whether it may be read now.  If not, the
  // gate pauses.
  bool may_start_message();
  // The gate reopens when a paused connection may go on.
  bool unpause();
  // Whether the connection has room for the small replies of a message.
  bool room_for_message() const;

  enum class Admitted {
    job,           // a job (or the end of one) is ready or receiving its payload
    write_stream,  // a streamed write: `reserved` is its memory
    held,          // no room: the request waits in the gate
  };
  struct Result {
    Admitted kind = Admitted::job;
    size_t reserved = 0;
  };
  // Reserves what a checked `request` (not DISC) needs and turns it into a
  // job or the growing end of one; holds it when the budget has no room.
  Result admit(const Request &request);
  // For a held request: tries again if the budget changed since.
  Result retry_held();
  const Request &held_request() const { return held_; }

  // The next part of the last job's payload.
  void append_payload(std::span<const uint8_t> data, bool last);
  // A streamed write's payload waits for a free piece / has one again.
  void wait_for_piece() { set_gate(InputGate::piece_wait); }
  void piece_freed() { set_gate(InputGate::open); }

  // The jobs whose input is complete, in order; taken() removes them.
  std::span<std::unique_ptr<Job>> complete_jobs();
  void taken(size_t count);
  bool no_jobs() const { return ready_.empty(); }
  // A write whose data never came in full is not run, nor the ones merged
  // into the same job before it.
  void drop_incomplete_write();

  void close();

 private:
  Result try_admit(const Request &request);
  void set_gate(InputGate to);

  MemoryBudget &budget_;
  ReplyQueue &queue_;
  InputGate gate_ = InputGate::open;
  Request held_;                   // while holding
  unsigned long budget_seen_ = 0;  // releases seen when held_ last failed
  WireBytes backlog_;              // input kept while the gate is shut
  // Jobs of the current input, submitted once their input is complete.
  std::vector<std::unique_ptr<Job>> ready_;
};

}  // namespace dsktool::serve

#endif
