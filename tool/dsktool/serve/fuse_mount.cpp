#define FUSE_USE_VERSION 31
#include "fuse_mount.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <span>
#include <vector>

#include "diskimage/remote/diskimage_remote.h"
#include "error_text.h"
#include "helper_environment.h"

namespace dsktool::serve {

namespace {

// Paths reach the callbacks with a leading slash; fs_readdir() skips it, since directory entries
// are bare names.
constexpr const char *kDiskPath = "/disk.img";

// private_data is the export given to fuse_new(). The context exists only while libfuse is running
// a callback, so this must not be called from elsewhere.
DiskExport &disk() { return *static_cast<DiskExport *>(fuse_get_context()->private_data); }

bool is_disk(const char *path) { return std::strcmp(path, kDiskPath) == 0; }

// Library failures all surface as I/O errors to the file's readers.
int io_error(const ExportResult &result, const char *what, off_t offset) {
  // The caller sees no more than EIO, so the sector and the library's reason are printed here.
  dsktool::print_message(std::string(what) + " at offset " + std::to_string(offset) +
                         " failed at sector " + std::to_string(result.sector) + ": " +
                         std::string(dsktool::error_reason(result.code)) + " (code " +
                         std::to_string(static_cast<int>(result.code)) + ")");
  return -EIO;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_disk(path)) return -ENOENT;
  st->st_mode = S_IFREG | (disk().writable() ? 0644 : 0444);
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(disk().size());
  st->st_blksize = static_cast<blksize_t>(disk().block_bytes());
  // st_blocks counts units of 512 bytes whatever st_blksize says. The full size is reported, holes
  // included.
  st->st_blocks = static_cast<blkcnt_t>(disk().size() / 512);
  return 0;
}

// Passing offset 0 to `fill` tells libfuse that the whole listing comes in one call, which is why
// the offset argument can be ignored.
int fs_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, kDiskPath + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int fs_open(const char *path, fuse_file_info *fi) {
  if (!is_disk(path)) return -ENOENT;
  // The access mode is a two-bit value and not a set of flags, so it is masked and compared:
  // O_WRONLY and O_RDWR both fail on a read-only disk.
  if ((fi->flags & O_ACCMODE) != O_RDONLY && !disk().writable()) return -EROFS;
  return 0;
}

int fs_read(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *) {
  if (!is_disk(path)) return -ENOENT;
  if (offset < 0) return -EINVAL;
  const uint64_t end = disk().size();
  const auto start = static_cast<uint64_t>(offset);
  // Returning 0 means end of file. The test also keeps `end - start` below from wrapping.
  if (start >= end) return 0;
  // Cut at the end of the disk: 4096 bytes asked for at offset 600 of a 1000-byte disk give 400.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, end - start));
  const ExportResult r =
      disk().read(start, std::span<uint8_t>(reinterpret_cast<uint8_t *>(buffer), n));
  if (!r) return io_error(r, "read", offset);
  return static_cast<int>(n);
}

int fs_write(const char *path, const char *buffer, size_t size, off_t offset, fuse_file_info *) {
  if (!is_disk(path)) return -ENOENT;
  if (!disk().writable()) return -EROFS;
  if (offset < 0) return -EINVAL;
  const uint64_t end = disk().size();
  const auto start = static_cast<uint64_t>(offset);
  // The disk cannot grow, so a write starting at or past the end has no room. One that only
  // crosses the end is shortened, and the smaller count returned tells the writer so.
  if (start >= end) return size == 0 ? 0 : -ENOSPC;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, end - start));
  const ExportResult r = disk().write(
      start, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(buffer), n));
  if (!r) return io_error(r, "write", offset);
  return static_cast<int>(n);
}

// The disk has a fixed size: "truncating" it to that size is all there is.
int fs_truncate(const char *path, off_t size, fuse_file_info *) {
  if (!is_disk(path)) return -ENOENT;
  if (!disk().writable()) return -EROFS;
  // A negative size turns into a huge unsigned number here and is refused like any other wrong
  // size.
  return static_cast<uint64_t>(size) == disk().size() ? 0 : -EPERM;
}

int fs_fsync(const char *path, int, fuse_file_info *) {
  if (!is_disk(path)) return -ENOENT;
  return disk().flush() ? 0 : -EIO;
}

// Called at each close() of a descriptor, possibly several times for one open, so that a failed
// commit can be reported to the program closing the file.
int fs_flush(const char *path, fuse_file_info *) {
  if (!is_disk(path)) return -ENOENT;
  if (!disk().writable()) return 0;
  return disk().flush() ? 0 : -EIO;
}

// The braces set every field to null first, which tells libfuse that an operation not assigned
// here is not provided.
fuse_operations make_operations() {
  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.truncate = fs_truncate;
  ops.fsync = fs_fsync;
  ops.flush = fs_flush;
  return ops;
}

// libfuse's handlers of the stop signals end the loop once the request in
// progress returns; a remote read of that request could retry for its
// whole budget.  This one, installed over them, first stops every remote
// transfer (async-signal-safe: one atomic store), then runs libfuse's, and
// last writes a byte into the stop pipe that the loop (serve_requests())
// waits on beside the device: a stop that lands after the loop looked at
// libfuse's flag and before it waits still wakes it.
struct sigaction g_fuse_stop[3];  // libfuse's SIGINT, SIGTERM, SIGHUP handlers
constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};
int g_stop_pipe[2] = {-1, -1};

extern "C" void stop_remote_then_fuse(int signal_number) {
  const int saved = errno;
  diskimage_remote_stop();
  for (int i = 0; i < 3; ++i)
    if (kStopSignals[i] == signal_number && g_fuse_stop[i].sa_handler != SIG_DFL &&
        g_fuse_stop[i].sa_handler != SIG_IGN)
      g_fuse_stop[i].sa_handler(signal_number);
  if (g_stop_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
  }
  errno = saved;
}

void chain_stop_handlers() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
  for (int i = 0; i < 3; ++i) {
    struct sigaction ours {};
    ours.sa_handler = stop_remote_then_fuse;
    sigemptyset(&ours.sa_mask);
    sigaction(kStopSignals[i], &ours, &g_fuse_stop[i]);
  }
}

void unchain_stop_handlers() {
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &g_fuse_stop[i], nullptr);
  for (int &fd : g_stop_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// The session's requests until an unmount or a stop signal, as libfuse's
// own loop serves them, but waiting on the device and the stop pipe at
// once.  0 after an unmount or a stop, a negative errno on a failure.
int serve_requests(fuse *f) {
  fuse_session *se = fuse_get_session(f);
  fuse_buf buf{};
  int rc = 0;
  while (!fuse_session_exited(se)) {
    pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, g_stop_pipe[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      rc = -errno;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    if (fds[0].revents == 0) continue;
    const int got = fuse_session_receive_buf(se, &buf);
    if (got == -EINTR) continue;
    if (got <= 0) {
      rc = got;  // 0: unmounted
      break;
    }
    fuse_session_process_buf(se, &buf);
  }
  std::free(buf.mem);
  fuse_session_reset(se);
  return rc;
}

struct FuseDeleter {
  void operator()(fuse *f) const { fuse_destroy(f); }
};

// A file system mounted while this lives, with the session's signal
// handlers installed; unmounted before it is destroyed.  Mounting and
// unmounting may run fusermount3, which gets only the helper environment.
class MountedFuse {
 public:
  MountedFuse(std::unique_ptr<fuse, FuseDeleter> f, const std::string &mountpoint)
      : fuse_(std::move(f)) {
    {
      const HelperEnvironment helper;
      mounted_ = fuse_mount(fuse_.get(), mountpoint.c_str()) == 0;
    }
    if (mounted_) handlers_ = fuse_set_signal_handlers(fuse_get_session(fuse_.get())) == 0;
    if (handlers_) chain_stop_handlers();
  }
  ~MountedFuse() {
    if (handlers_) unchain_stop_handlers();
    if (handlers_) fuse_remove_signal_handlers(fuse_get_session(fuse_.get()));
    if (mounted_) {
      const HelperEnvironment helper;
      fuse_unmount(fuse_.get());
    }
  }
  MountedFuse(const MountedFuse &) = delete;
  MountedFuse &operator=(const MountedFuse &) = delete;

  bool mounted() const { return mounted_; }
  bool handlers() const { return handlers_; }
  fuse *get() const { return fuse_.get(); }

 private:
  std::unique_ptr<fuse, FuseDeleter> fuse_;  // destroyed after the unmount
  bool mounted_ = false;
  bool handlers_ = false;
};

}  // namespace

bool fuse_mount_available() { return true; }

int run_fuse_mount(DiskExport &export_disk, const std::string &mountpoint,
                   const std::string &image, bool quiet) {
  dsktool::set_report_prefix("dsktool mount");
  std::string options = "fsname=dsktool,subtype=dsktool";
  if (!export_disk.writable()) options += ",ro";
  std::vector<std::string> words = {"dsktool", "-o", options};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_operations ops = make_operations();

  std::unique_ptr<fuse, FuseDeleter> f(fuse_new(&args, &ops, sizeof ops, &export_disk));
  fuse_opt_free_args(&args);
  if (!f) {
    dsktool::print_message("cannot set up the file system");
    return 1;
  }
  MountedFuse mounted(std::move(f), mountpoint);
  if (!mounted.mounted()) {
    dsktool::print_message("cannot mount " + image + " at " + mountpoint);
    return 1;
  }
  if (!mounted.handlers()) {
    dsktool::print_message("cannot install signal handlers");
    return 1;
  }
  if (!quiet)
    dsktool::print_message(image + " mounted at " + mountpoint + "/disk.img (" +
                           std::to_string(export_disk.size()) + " bytes, " +
                           (export_disk.writable() ? "writable" : "read-only") + ")");
  // 0 after an unmount, the signal's number after a stop signal, negative
  // on a failure.
  const int rc = serve_requests(mounted.get());
  if (export_disk.writable() && !export_disk.flush())
    dsktool::print_message("flushing the image failed");
  if (!quiet) dsktool::print_message("unmounted");
  if (rc < 0) dsktool::print_message(std::string("the file system failed: ") + dsktool::system_reason(-rc));
  return rc < 0 ? 1 : 0;
}

}  // namespace dsktool::serve
