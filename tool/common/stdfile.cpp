#include "common/stdfile.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "the tools need a 64-bit off_t");

// The streams are opened with fopen and closed with fclose, but every
// transfer is a positioned read or write on the stream's descriptor (the
// stream itself is unbuffered and never used for data).  Each transfer
// names its own 64-bit offset, as the library's interface wants, so there
// is no current position to keep in step, no buffer to flush when the
// library turns from the map to the data, and no read-ahead on repositioning.

namespace {

std::set<std::FILE *> &open_streams() {
  static std::set<std::FILE *> streams;
  return streams;
}
std::mutex &streams_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::FILE *stream(diskimage_file *file) { return reinterpret_cast<std::FILE *>(file); }

// Offsets the descriptor cannot address (beyond the signed off_t) fail.
bool addressable(uint64_t offset, uint32_t count) {
  constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= max && count <= max - offset;
}

// Repeats the positioned transfer until it is complete, the file ends, or
// an error other than an interruption occurs; returns the bytes moved.
template <typename Transfer>
uint32_t transfer_all(uint64_t offset, uint32_t count, Transfer &&transfer) {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = transfer(done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

}  // namespace

diskimage_file *stdfile_open(const char *name, const char *mode) {
  std::FILE *f = std::fopen(name, mode);
  if (f == nullptr) return nullptr;
  std::setvbuf(f, nullptr, _IONBF, 0);
  {
    std::lock_guard<std::mutex> lock(streams_mutex());
    open_streams().insert(f);
  }
  return reinterpret_cast<diskimage_file *>(f);
}

void stdfile_close(diskimage_file *file) {
  std::FILE *f = stream(file);
  if (f == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(streams_mutex());
    open_streams().erase(f);
  }
  std::fclose(f);
}

uint32_t stdfile_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  std::FILE *f = stream(file);
  if (f == nullptr || !addressable(offset, count)) return 0;
  const int fd = fileno(f);
  auto *out = static_cast<char *>(buffer);
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    return pread(fd, out + done, count - done, at);
  });
}

uint32_t stdfile_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer) {
  std::FILE *f = stream(file);
  if (f == nullptr || !addressable(offset, count)) return 0;
  const int fd = fileno(f);
  const auto *in = static_cast<const char *>(buffer);
  return transfer_all(offset, count, [&](uint32_t done, off_t at) {
    return pwrite(fd, in + done, count - done, at);
  });
}

const diskimage_file_interface stdfile_interface = {stdfile_open, stdfile_close, stdfile_read,
                                                    stdfile_write};

bool stdfile_flush_all() {
  std::lock_guard<std::mutex> lock(streams_mutex());
  bool ok = true;
  for (std::FILE *f : open_streams()) {
    if (std::fflush(f) != 0) ok = false;
    if (fsync(fileno(f)) != 0) ok = false;
  }
  return ok;
}
