/*
 * Finds lock holders by walking the numeric entries of /proc and, within each process, its open
 * descriptors. A descriptor counts when it refers to the same file and its fdinfo shows a lock.
 * Processes may exit or deny access during the walk, so failed lookups are skipped and the result
 * is a snapshot.
 */
#include "common/lock_holders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using Directory = std::unique_ptr<DIR, DirCloser>;

bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// True when /proc/PID/fdinfo/FD lists a lock ("lock:" lines name the
// locks the descriptor's open file holds).
bool descriptor_holds_lock(const std::string &fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("lock:", 0) == 0) return true;
  return false;
}

bool process_holds_lock(const std::string &proc, const struct stat &file) {
  Directory fds(opendir((proc + "/fd").c_str()));
  if (!fds) return false;
  while (const dirent *entry = readdir(fds.get())) {
    if (!all_digits(entry->d_name)) continue;
    struct stat st {};
    // stat follows the descriptor's link to the file it has open.
    if (stat((proc + "/fd/" + entry->d_name).c_str(), &st) != 0) continue;
    // Device and inode together identify the file, so a holder that opened it through another path
    // or a hard link is matched too. The loop goes on past unlocked descriptors, as one process
    // may have the file open several times.
    if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
    if (descriptor_holds_lock(proc + "/fdinfo/" + entry->d_name)) return true;
  }
  return false;
}

std::string command_of(const std::string &proc) {
  std::ifstream in(proc + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::vector<LockHolder> lock_holders(const std::string &name) {
  std::vector<LockHolder> holders;
  struct stat file {};
  if (stat(name.c_str(), &file) != 0) return holders;
  Directory procs(opendir("/proc"));
  if (!procs) return holders;
  while (const dirent *entry = readdir(procs.get())) {
    if (!all_digits(entry->d_name)) continue;
    const std::string proc = std::string("/proc/") + entry->d_name;
    if (!process_holds_lock(proc, file)) continue;
    holders.push_back({static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)), command_of(proc)});
  }
  // readdir promises no order, so the ids are sorted numerically here.
  std::sort(holders.begin(), holders.end(),
            [](const LockHolder &a, const LockHolder &b) { return a.pid < b.pid; });
  return holders;
}
