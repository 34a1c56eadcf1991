// The process-wide stop of every remote transfer: a host that is ending
// (a server on SIGTERM) calls diskimage_remote_stop(), after which every
// transfer in progress ends at its next progress callback (libcurl calls it
// at least once a second) and every back-off and later request fails at
// once.  One atomic flag, set once and never cleared.
#ifndef DISKIMAGE_REMOTE_TRANSFER_STOP_H
#define DISKIMAGE_REMOTE_TRANSFER_STOP_H

namespace diskimage_remote {

// Sets the flag; async-signal-safe (a lock-free atomic store).
void stop_all_transfers();

// True once stop_all_transfers() was called.
bool transfers_stopped();

}  // namespace diskimage_remote

#endif  // DISKIMAGE_REMOTE_TRANSFER_STOP_H
