#include "open_failure.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/file_lock.h"
#include "common/lock_holders.h"
#include "common/unique_fd.h"
#include "error_text.h"
#include "remote_names.h"
#include "exit_status.h"
#include "force_share_option.h"
#include "subcommand.h"

namespace dsktool {

namespace {

bool is_directory(const std::string &name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string in_use_text(const std::string &name) { return in_use_reason(lock_holders(name)); }

std::string open_cause(const std::string &name, bool writable) {
  if (!last_open_in_use().empty() && last_open_in_use() == name) {
    // A reader is refused only for its shared lock, which --force-share skips.
    if (writable || !force_share_offered()) return in_use_text(name);
    return in_use_text(name) + "; give --force-share to read it while it is written";
  }
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    const int errnum = errno;
    if (const std::string scheme = unknown_url_scheme(name); errnum == ENOENT && !scheme.empty())
      return "unknown URL scheme \"" + scheme + "\" (a URL starts with http://, https:// or s3://), and no file "
             "has that name";
    return open_errno_reason(errnum);
  }
  if (S_ISDIR(st.st_mode)) return std::string(directory_reason());
  // Asked the way the tools open it; O_NONBLOCK so that a FIFO with no
  // writer does not hold the question up.
  UniqueFd fd(::open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return open_errno_reason(errno);
  return {};
}

std::string open_failure_text(const std::string &subject, const std::string &name, bool writable,
                              int code) {
  // A URL is opened (and refused) by the remote table, which says why.
  if (is_url(name)) {
    if (writable) return "cannot open " + subject + ": " + url_write_refusal(name);
    const std::string reason = code == DISKIMAGE_ERR_CANNOT_OPEN ? remote_open_reason(name) : std::string();
    if (reason.empty()) return format_error("cannot open", subject, code);
    return "cannot open " + subject + ": " + reason;
  }
  // A directory opens for reading and only its reads fail: whatever the
  // library made of it, it is not an image.
  std::string cause = is_directory(name) ? std::string(directory_reason())
                      : code == DISKIMAGE_ERR_CANNOT_OPEN ? open_cause(name, writable)
                                                          : std::string();
  if (cause.empty()) return format_error("cannot open", subject, code);
  return "cannot open " + subject + ": " + cause;
}

void exit_open_failure(const std::string &error) {
  print_message(error);
  end_with(last_open_in_use().empty() ? exit_cannot_open : exit_in_use);
}

bool file_in_use(const std::string &name) {
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CLOEXEC));
  return fd.valid() && lock_file(fd.get(), FileLockKind::exclusive) == FileLockResult::in_use;
}

}  // namespace dsktool
