// An output file that appears whole or not at all.
//
// The data is written under a temporary name in the target's own directory
// (so that the final rename stays on one file system) and renamed over the
// target only when it is complete.  Until then an existing target is left
// untouched; on failure, on destruction without commit(), and on SIGINT or
// SIGTERM the temporary file is removed.
//
// An existing regular target is locked exclusively (see file_lock.h) from
// create() to commit(): a target another process has open through the
// tools (a served or mounted image) is refused, as opening it for writing
// would be.
//
// A target that exists and is not a regular file (a device such as
// /dev/null, a named pipe) cannot be replaced by a rename: it is written in
// place, and nothing is removed on failure.  A symbolic link to a regular
// file is followed: the file it names is replaced, the link stays.
#ifndef TOOL_COMMON_ATOMIC_OUTPUT_H
#define TOOL_COMMON_ATOMIC_OUTPUT_H

#include <string>

#include "common/unique_fd.h"

// Called once at start by every tool that writes outputs: SIGXFSZ is
// ignored, so that a write past the file-size limit fails as a short write
// (EFBIG) with the usual message and clean-up instead of ending the process
// without a word.  The first AtomicOutput created also makes SIGINT and
// SIGTERM remove the temporary files of live AtomicOutputs before the
// process ends with the signal (commands that never create one, such as
// serve and mount, keep their own handling of those signals).
void install_output_signal_handling();

class AtomicOutput {
 public:
  explicit AtomicOutput(std::string target);
  ~AtomicOutput();  // removes the temporary file unless committed
  AtomicOutput(const AtomicOutput &) = delete;
  AtomicOutput &operator=(const AtomicOutput &) = delete;

  // Creates the temporary file (mode 0666 less the umask, as a new file
  // would get).  False with errno set when it cannot be created; false
  // with in_use() true when the target is locked by another open.
  bool create();
  bool in_use() const { return in_use_; }
  // The name to write to: the temporary file, or the target itself when it
  // is written in place.
  const std::string &name() const { return name_; }
  // The descriptor create() opened on name(), owned by this object; -1
  // once released by close_descriptor().
  int fd() const { return fd_.get(); }
  // Closes the descriptor; false with errno set when close reports an
  // error (a delayed write failure).
  bool close_descriptor();
  // Makes the output permanent: closes the descriptor and renames the
  // temporary file over the target.  False with errno set on failure, and
  // the temporary file is removed.
  bool commit();
  // Removes the temporary file now (nothing for an in-place target).
  void discard();

 private:
  // commit() for an existing target: swaps the two names in one step and
  // removes the old data.  False, with nothing changed, where the file
  // system cannot swap names (or the target went away): rename instead.
  bool exchange_with_target();

  std::string target_;  // the name to replace (a link resolved)
  std::string name_;    // where the data goes
  UniqueFd fd_;
  UniqueFd target_lock_;  // holds the lock on an existing target
  bool in_place_ = false;
  bool replaces_ = false;  // the target existed at create()
  bool in_use_ = false;
  int slot_ = -1;  // registration for the signal handler
};

#endif
