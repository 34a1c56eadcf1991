// Image locks between the processes of the tools: a file opened for
// writing holds an exclusive lock, a file opened for reading a shared one,
// so that a second writer, or a writer while someone reads, is refused at
// once instead of corrupting the image or the reader's view of it.
//
// The locks are open-file-description locks on the whole file (fcntl
// F_OFD_SETLK; flock() where those are not available): advisory, released
// when the file is closed or the process dies, and conflicting between two
// opens of one file even inside one process.  stdfile_open() takes them;
// other programs that honour neither kind are not kept out.
#ifndef TOOL_COMMON_FILE_LOCK_H
#define TOOL_COMMON_FILE_LOCK_H

#include <string>

enum class FileLockKind { shared, exclusive };

enum class FileLockResult {
  locked,       // the lock is held
  in_use,       // another open of the file holds a conflicting lock
  unsupported,  // the file system or file type has no locks: not held
};

// Takes the lock on the open descriptor `fd` without waiting.  A shared
// lock needs `fd` open for reading, an exclusive one open for writing.
FileLockResult lock_file(int fd, FileLockKind kind);

// Readers skip their shared locks (and so the check against writers):
// the reading commands' --force-share.  Writers still lock.  Process-wide.
void set_force_share(bool on);
bool force_share();

// The file whose open, the last stdfile_open() on this thread, was
// refused because another process (or another open) holds a conflicting
// lock; empty when that open was not refused for this reason.  This lets
// a tool report "in use" where the library only says the file cannot be
// opened.
const std::string &last_open_in_use();
void note_open_in_use(const char *name);  // name null: clears it

#endif
