// The processes holding an image lock (file_lock.h) on a file, for a
// message that says who has it.  Open-file-description locks do not record
// a process, so the processes are found through /proc: every descriptor
// that refers to the file and carries a lock.  Processes this one may not
// look at are not found.
#ifndef TOOL_COMMON_LOCK_HOLDERS_H
#define TOOL_COMMON_LOCK_HOLDERS_H

#include <string>
#include <vector>

#include <sys/types.h>

struct LockHolder {
  pid_t pid = 0;
  std::string command;  // the process's name (/proc/PID/comm), may be empty
};

// The processes with a locked descriptor of the file `name`, in the order
// of their ids; empty when none can be seen (or /proc is not mounted).
std::vector<LockHolder> lock_holders(const std::string &name);

#endif
