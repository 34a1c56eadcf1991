#include "common/stdfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "common/file_lock.h"
#include "diskimage/posix/positioned_io.h"


// The streams are opened with fopen and closed with fclose, but every
// transfer is a positioned read or write on the stream's descriptor (the
// stream itself is unbuffered and never used for data).  Each transfer
// names its own 64-bit offset, as the library's interface wants, so there
// is no current position to keep in step and no buffer to flush when the
// library turns from the map to the data.
//
// A file opened read-only ("rb") that is read sequentially (each read
// starting where the previous one ended) is read ahead in 256 KiB pieces:
// packing reads its source one block at a time, and serving reads an image
// front to back.  Random reads go straight to the file.
//
// A read-only file that cannot seek (a pipe, a socket, standard input, a
// process substitution) is a stream: it is read once, in order.  A read at
// or after the bytes taken so far skips to its offset and reads there,
// taking partial reads until the count is complete; only end of input or a
// real read error ends it short.  The first kStreamHead bytes taken are
// kept, so that a caller may look at the start (a tool checks what the
// input is) before the library reads it from offset 0.  Opening the same
// stream again while it is open (by another name for the same pipe, such as
// /dev/stdin) gives the same record, so nothing taken is lost between the
// two.
//
// The library may call the operations from several threads at once, on one
// file too.  Positioned transfers need no lock; the read-ahead state of a
// record (its piece and where the last read ended), and all of a stream's
// state, are kept under their own mutexes.  A read of a seekable file
// that finds the mutex taken goes straight to the file instead of waiting.

namespace {

// Every transfer runs through the POSIX file table's loop.
using diskimage_posix::addressable;
using diskimage_posix::transfer_all;

constexpr uint32_t kReadAhead = 256 * 1024;
constexpr uint32_t kStreamHead = 64 * 1024;

// The state of a stream (see above).
struct StreamState {
  dev_t device = 0;
  ino_t inode = 0;
  unsigned opens = 1;
  uint64_t taken = 0;     // bytes read from the descriptor so far
  std::vector<char> head; // the first of them, up to kStreamHead
  std::mutex mutex;       // reads of one stream come one at a time
};

// One open file.  The opaque handle the library sees is this record.
struct StreamRecord {
  std::FILE *stream = nullptr;
  int fd = -1;
  bool read_only = false;
  std::mutex ahead_mutex;          // guards the four members below
  uint64_t last_end = UINT64_MAX;  // where the previous read ended
  std::vector<char> ahead;         // bytes read ahead ...
  uint64_t ahead_offset = 0;       // ... from this offset
  uint32_t ahead_length = 0;
  std::unique_ptr<StreamState> pipe;  // set for a file that cannot seek
  std::atomic<int> read_errno{0};      // the first real read error
};

// Records the first real read error of a record (readers may race to it).
void keep_first_error(StreamRecord &r, int error) {
  int none = 0;
  r.read_errno.compare_exchange_strong(none, error);
}

std::set<StreamRecord *> &open_streams() {
  static std::set<StreamRecord *> streams;
  return streams;
}
std::mutex &streams_mutex() {
  static std::mutex mutex;
  return mutex;
}

StreamRecord *record(diskimage_file *file) { return reinterpret_cast<StreamRecord *>(file); }

uint32_t read_direct(StreamRecord &r, uint64_t offset, uint32_t count, char *out) {
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    const ssize_t n = pread(r.fd, out + done, count - done, at);
    if (n < 0 && errno != EINTR) keep_first_error(r, errno);
    return n;
  });
}

// Serves a read from the read-ahead bytes, refilling them when the read
// continues a sequential run; false when the read is not one for them.
bool read_ahead(StreamRecord &r, uint64_t offset, uint32_t count, char *out, uint32_t &got) {
  const bool inside = offset >= r.ahead_offset && offset - r.ahead_offset <= r.ahead_length &&
                      count <= r.ahead_length - (offset - r.ahead_offset);
  if (!inside) {
    if (!r.read_only || offset != r.last_end || count >= kReadAhead) return false;
    if (r.ahead.empty()) r.ahead.resize(kReadAhead);
    if (!addressable(offset, kReadAhead)) return false;
    r.ahead_offset = offset;
    r.ahead_length = read_direct(r, offset, kReadAhead, r.ahead.data());
    // Short: the file ends (or fails) within the piece; what is there is
    // served and the rest of the request comes out short, as a direct
    // read would.
    if (count > r.ahead_length) {
      got = read_direct(r, offset, count, out);
      r.ahead_length = 0;
      return true;
    }
  }
  std::memcpy(out, r.ahead.data() + (offset - r.ahead_offset), count);
  got = count;
  return true;
}

// Takes up to `count` bytes from the stream's descriptor into `out` (null:
// dropped), keeping the head; returns the bytes taken.
uint32_t take(StreamRecord &r, uint32_t count, char *out) {
  StreamState &st = *r.pipe;
  uint32_t done = 0;
  char scratch[16384];
  while (done < count) {
    char *into = out != nullptr ? out + done : scratch;
    const size_t want = out != nullptr ? count - done : std::min<size_t>(count - done, sizeof scratch);
    const ssize_t n = ::read(r.fd, into, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) keep_first_error(r, errno);
    if (n <= 0) break;  // end of input, or a real read error
    if (st.taken < kStreamHead) {
      const size_t keep = std::min<uint64_t>(static_cast<size_t>(n), kStreamHead - st.taken);
      st.head.insert(st.head.end(), into, into + keep);
    }
    st.taken += static_cast<uint64_t>(n);
    done += static_cast<uint32_t>(n);
  }
  return done;
}

uint32_t read_stream(StreamRecord &r, uint64_t offset, uint32_t count, char *out) {
  StreamState &st = *r.pipe;
  std::lock_guard<std::mutex> lock(st.mutex);
  uint32_t done = 0;
  // From the kept head, for bytes already taken.
  if (offset < st.head.size()) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, st.head.size() - offset));
    std::memcpy(out, st.head.data() + offset, n);
    done = n;
  }
  const uint64_t at = offset + done;
  if (done == count) return done;
  if (at < st.taken) return done;  // taken and not kept: a stream cannot go back
  while (st.taken < at) {
    const auto gap = static_cast<uint32_t>(std::min<uint64_t>(at - st.taken, UINT32_MAX));
    if (take(r, gap, nullptr) != gap) return done;
  }
  return done + take(r, count - done, out + done);
}

// A read-only descriptor on which seeking fails is a stream.
bool cannot_seek(int fd) { return ::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE; }

// An open stream record for the same pipe, or null; called with the lock.
StreamRecord *open_stream_for(const struct stat &st) {
  for (StreamRecord *r : open_streams())
    if (r->pipe && r->pipe->device == st.st_dev && r->pipe->inode == st.st_ino) return r;
  return nullptr;
}

// fopen(name, mode) holding the image lock: shared for a read-only mode,
// exclusive for any mode that writes (see file_lock.h).  A "w" mode
// truncates only once the lock is held, so that an open refused because
// the file is in use leaves it untouched.
std::FILE *open_locked(const char *name, const char *mode) {
  note_open_in_use(nullptr);
  const bool update = std::strchr(mode, '+') != nullptr;
  const bool writes = update || mode[0] == 'w' || mode[0] == 'a';
  const auto refuse = [name] {
    note_open_in_use(name);
    errno = EAGAIN;
    return nullptr;
  };
  if (mode[0] == 'w') {
    const int fd = ::open(name, (update ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (lock_file(fd, FileLockKind::exclusive) == FileLockResult::in_use) {
      ::close(fd);
      return refuse();
    }
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
      ::close(fd);
      return nullptr;
    }
    std::FILE *f = fdopen(fd, mode);
    if (f == nullptr) ::close(fd);
    return f;
  }
  std::FILE *f = std::fopen(name, mode);
  if (f == nullptr || (!writes && force_share())) return f;
  const FileLockKind kind = writes ? FileLockKind::exclusive : FileLockKind::shared;
  if (lock_file(fileno(f), kind) == FileLockResult::in_use) {
    std::fclose(f);
    return refuse();
  }
  return f;
}

}  // namespace

diskimage_file *stdfile_open(const char *name, const char *mode) {
  std::FILE *f = open_locked(name, mode);
  if (f == nullptr) return nullptr;
  std::setvbuf(f, nullptr, _IONBF, 0);
  auto r = std::make_unique<StreamRecord>();
  r->stream = f;
  r->fd = fileno(f);
  r->read_only = std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0;
  std::lock_guard<std::mutex> lock(streams_mutex());
  struct stat st {};
  if (r->read_only && cannot_seek(r->fd) && ::fstat(r->fd, &st) == 0) {
    if (StreamRecord *same = open_stream_for(st)) {
      std::fclose(f);
      ++same->pipe->opens;
      return reinterpret_cast<diskimage_file *>(same);
    }
    r->pipe = std::make_unique<StreamState>();
    r->pipe->device = st.st_dev;
    r->pipe->inode = st.st_ino;
  }
  open_streams().insert(r.get());
  return reinterpret_cast<diskimage_file *>(r.release());
}

void stdfile_close(diskimage_file *file) {
  StreamRecord *found = record(file);
  if (found == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(streams_mutex());
    if (found->pipe && --found->pipe->opens > 0) return;
    open_streams().erase(found);
  }
  std::unique_ptr<StreamRecord> r(found);
  std::fclose(r->stream);
}

uint32_t stdfile_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  StreamRecord *r = record(file);
  if (r == nullptr || !addressable(offset, count)) return 0;
  auto *out = static_cast<char *>(buffer);
  if (r->pipe) {
    std::lock_guard<std::mutex> lock(r->ahead_mutex);
    return read_stream(*r, offset, count, out);
  }
  if (!r->read_only) return read_direct(*r, offset, count, out);
  // Read-ahead serves one sequential reader; readers running beside it
  // read the file directly rather than queue behind its refills.
  std::unique_lock<std::mutex> lock(r->ahead_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return read_direct(*r, offset, count, out);
  uint32_t got = 0;
  if (!read_ahead(*r, offset, count, out, got)) got = read_direct(*r, offset, count, out);
  r->last_end = offset + got;
  return got;
}

uint32_t stdfile_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer) {
  StreamRecord *r = record(file);
  if (r == nullptr || !addressable(offset, count)) return 0;
  {
    std::lock_guard<std::mutex> lock(r->ahead_mutex);
    r->ahead_length = 0;  // never serve bytes older than a write
  }
  const auto *in = static_cast<const char *>(buffer);
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    return pwrite(r->fd, in + done, count - done, at);
  });
}

int stdfile_sync(diskimage_file *file) {
  StreamRecord *r = record(file);
  if (r == nullptr) return -1;
  if (r->read_only) return 0;
  int rc;
  do {
    rc = fdatasync(r->fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int stdfile_truncate(diskimage_file *file, uint64_t length) {
  StreamRecord *r = record(file);
  if (r == nullptr || r->read_only || r->pipe ||
      length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return -1;
  {
    std::lock_guard<std::mutex> lock(r->ahead_mutex);
    r->ahead_length = 0;  // bytes read ahead may lie past the new end
  }
  int rc;
  do {
    rc = ftruncate(r->fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

const diskimage_file_interface stdfile_interface = {stdfile_open, stdfile_close, stdfile_read,
                                                    stdfile_write, stdfile_sync};

bool stdfile_flush_all() {
  std::lock_guard<std::mutex> lock(streams_mutex());
  bool ok = true;
  for (StreamRecord *r : open_streams()) {
    if (std::fflush(r->stream) != 0) ok = false;
    if (fsync(r->fd) != 0 && !r->read_only) ok = false;
  }
  return ok;
}

int stdfile_read_errno(diskimage_file *file) {
  const StreamRecord *r = record(file);
  return r == nullptr ? 0 : r->read_errno.load();
}

bool stdfile_stream_taken(diskimage_file *file, uint64_t *taken) {
  const StreamRecord *r = record(file);
  if (r == nullptr || !r->pipe) return false;
  if (taken != nullptr) *taken = r->pipe->taken;
  return true;
}
