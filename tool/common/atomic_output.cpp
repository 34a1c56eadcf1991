#include "common/atomic_output.h"

#include "common/file_lock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary files a signal must remove.  The handler only reads the
// names (unlink is async-signal-safe); a slot is filled before it is
// marked used and unmarked before it is reused.
constexpr int kSlots = 8;
struct Slot {
  volatile sig_atomic_t used = 0;
  char name[PATH_MAX + 1] = {};
};
Slot g_slots[kSlots];
std::mutex g_slots_mutex;

// Returns -1 when the name is too long or all eight slots are taken. The output still works then,
// but a signal leaves its temporary file behind.
int register_name(const std::string &name) {
  if (name.size() > PATH_MAX) return -1;
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].used) continue;
    std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
    g_slots[i].used = 1;
    return i;
  }
  return -1;
}

void unregister(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_slots[slot].used = 0;
}

// Takes no lock, because the interrupted thread may hold the mutex and the handler would wait
// forever. The default action is restored before the signal is raised again, so the parent sees a
// death by that signal and not an ordinary exit.
extern "C" void remove_outputs_and_die(int signal_number) {
  for (Slot &slot : g_slots)
    if (slot.used) ::unlink(slot.name);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

std::string directory_of(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The mask can only be read by setting it, so it is put back at once. A mask of 022 gives 0644.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void install_removal_handlers() {
  struct sigaction action {};
  action.sa_handler = remove_outputs_and_die;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    // A signal the caller's parent ignores stays ignored.
    if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

void install_output_signal_handling() { std::signal(SIGXFSZ, SIG_IGN); }

AtomicOutput::AtomicOutput(std::string target) : target_(std::move(target)) {}

AtomicOutput::~AtomicOutput() { discard(); }

bool AtomicOutput::create() {
  struct stat st {};
  if (::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char *resolved = ::realpath(target_.c_str(), nullptr);
    if (resolved != nullptr) {
      target_ = resolved;
      std::free(resolved);
    }
  }
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    in_place_ = true;
    name_ = target_;
    fd_ = UniqueFd(::open(name_.c_str(), O_WRONLY | O_CLOEXEC));
    return fd_.valid();
  }
  replaces_ = exists;
  if (exists) {
    // Replacing a file someone uses through the tools is refused.
    target_lock_ = UniqueFd(::open(target_.c_str(), O_WRONLY | O_CLOEXEC));
    if (target_lock_.valid() && lock_file(target_lock_.get(), FileLockKind::exclusive) == FileLockResult::in_use) {
      target_lock_.reset();
      in_use_ = true;
      note_open_in_use(target_.c_str());
      errno = EAGAIN;
      return false;
    }
  }
  static std::once_flag handlers;
  std::call_once(handlers, install_removal_handlers);
  std::string pattern = directory_of(target_) + "/.dsk-tmp-XXXXXX";
  fd_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd_.valid()) return false;
  name_ = pattern;
  slot_ = register_name(name_);
  if (::fchmod(fd_.get(), new_file_mode()) != 0) {
    const int saved = errno;
    discard();
    errno = saved;
    return false;
  }
  return true;
}

bool AtomicOutput::close_descriptor() {
  if (!fd_.valid()) return true;
  return ::close(fd_.release()) == 0;
}

bool AtomicOutput::commit() {
  if (!close_descriptor()) {
    const int saved = errno;
    discard();
    errno = saved;
    return false;
  }
  if (in_place_) return true;
  if (replaces_ && exchange_with_target()) return true;
  if (::rename(name_.c_str(), target_.c_str()) != 0) {
    const int saved = errno;
    discard();
    errno = saved;
    return false;
  }
  unregister(slot_);
  slot_ = -1;
  name_.clear();
  return true;
}

bool AtomicOutput::exchange_with_target() {
  // A rename over an existing file makes some file systems (ext4) write
  // the whole new file out before the rename returns, so that a crash
  // cannot leave the name empty; a new name carries no such cost.  Swapping
  // the two names atomically, then removing the old data from under the
  // temporary name, ends in the same state without it.  An interruption in
  // between leaves the new data at the target and the old one under the
  // temporary name, which the signal handler removes.
  if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) return false;
  discard();  // the old data now
  return true;
}

void AtomicOutput::discard() {
  const int saved = errno;
  close_descriptor();
  if (!in_place_ && !name_.empty()) {
    ::unlink(name_.c_str());
    name_.clear();
  }
  unregister(slot_);
  slot_ = -1;
  errno = saved;
}
