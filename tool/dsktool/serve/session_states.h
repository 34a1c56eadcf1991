// The states of a serve session and the changes allowed between them,
// named once.  A session is in two of them at a time: where its reader is
// in the client's stream (ReadState), and whether its input flows
// (InputGate).  Every change goes through enter(), which checks it against
// the table below in debug and sanitizer builds and aborts on any other.
#ifndef DSKTOOL_SERVE_SESSION_STATES_H
#define DSKTOOL_SERVE_SESSION_STATES_H

#include <cstdio>
#include <cstdlib>

namespace dsktool::serve {

// Where the reader is in the client's byte stream.
enum class ReadState {
  client_flags,    // the 4 bytes answering the greeting
  option_header,   // between options
  option_data,     // an option's data
  request_header,  // between requests
  payload,         // a write's data, kept
  discard,         // a refused write's data, skipped
  closed,          // the session ends: nothing more is read
};

// Whether the session takes input, and if not, what it waits for.
enum class InputGate {
  open,
  paused,      // too many requests in flight, or no room for small replies
  holding,     // a request waits for the memory budget
  piece_wait,  // a streamed write's payload waits for a free piece
  closed,      // the session ends
};

//   client_flags   -> option_header
//   option_header  -> option_data, request_header (an option without data
//                     chose the export)
//   option_data    -> option_header, request_header
//   request_header -> payload, discard
//   payload        -> request_header
//   discard        -> request_header
//   any            -> closed; closed is final
constexpr bool allowed(ReadState from, ReadState to) {
  using S = ReadState;
  if (from == S::closed) return false;
  if (to == S::closed) return true;
  switch (from) {
    case S::client_flags: return to == S::option_header;
    case S::option_header: return to == S::option_data || to == S::request_header;
    case S::option_data: return to == S::option_header || to == S::request_header;
    case S::request_header: return to == S::payload || to == S::discard;
    case S::payload:
    case S::discard: return to == S::request_header;
    case S::closed: return false;
  }
  return false;
}

//   open                         -> paused, holding, piece_wait
//   paused, holding, piece_wait  -> open
//   any                          -> closed; closed is final
constexpr bool allowed(InputGate from, InputGate to) {
  using G = InputGate;
  if (from == G::closed) return false;
  if (to == G::closed) return true;
  if (from == G::open) return to != G::open;
  return to == G::open;
}

#if !defined(NDEBUG) || defined(DSKTOOL_CHECK_STATES)
inline constexpr bool kCheckStates = true;
#else
inline constexpr bool kCheckStates = false;
#endif

// Moves `state` to `to`, checking the change in debug and sanitizer builds.
template <class State>
void enter(State &state, State to) {
  if constexpr (kCheckStates) {
    if (!allowed(state, to)) {
      std::fprintf(stderr, "serve session: state %d may not change to %d\n",
                   static_cast<int>(state), static_cast<int>(to));
      std::abort();
    }
  }
  state = to;
}

}  // namespace dsktool::serve

#endif
