#include "common/file_lock.h"

#include <atomic>

#include "diskimage/posix/image_lock.h"

namespace {

std::atomic<bool> g_force_share{false};
thread_local std::string t_in_use;

}  // namespace

// The lock the POSIX file table takes, so that the tools and every host of
// that table keep each other out.
FileLockResult lock_file(int fd, FileLockKind kind) {
  switch (diskimage_posix::lock_whole(fd, kind == FileLockKind::exclusive)) {
    case diskimage_posix::lock_result::locked: return FileLockResult::locked;
    case diskimage_posix::lock_result::in_use: return FileLockResult::in_use;
    case diskimage_posix::lock_result::unsupported: break;
  }
  return FileLockResult::unsupported;
}

void set_force_share(bool on) { g_force_share.store(on, std::memory_order_relaxed); }
bool force_share() { return g_force_share.load(std::memory_order_relaxed); }

const std::string &last_open_in_use() { return t_in_use; }

void note_open_in_use(const char *name) {
  if (name == nullptr)
    t_in_use.clear();
  else
    t_in_use = name;
}
