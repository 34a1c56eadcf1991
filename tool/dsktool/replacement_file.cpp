/*
 * Creates a temporary file next to a target and later renames it over the target. The order is
 * create(), writing to path(), then commit(). create() closes its descriptor, so the writer opens
 * the file again by name. The destructor deletes the file only if temp_ is set and committed_ is
 * not.
 */
#include "replacement_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace dsktool {

namespace {

// The directory part of `path` with its final slash ("" for a bare name).
std::string directory_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target's own permissions when it exists, else those of a new file.
mode_t replacement_mode(const std::string &target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
  // The umask can be read only by setting it, so it is put back at once. A mask of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

ReplacementFile::ReplacementFile(std::string target) : target_(std::move(target)) {}

ReplacementFile::~ReplacementFile() {
  if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

bool ReplacementFile::create(std::string &error) {
  // Same directory as the target, because rename() cannot cross file systems.
  std::string pattern = directory_of(target_) + "." + base_of(target_) + ".XXXXXX";
  // mkstemp() writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = "cannot create a temporary file beside " + target_ + ": " + std::strerror(errno);
    return false;
  }
  temp_ = name.data();
  ::fchmod(fd, replacement_mode(target_));
  ::close(fd);
  return true;
}

bool ReplacementFile::commit(std::string &error) {
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    error = "cannot rename " + temp_ + " to " + target_ + ": " + std::strerror(errno);
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace dsktool
