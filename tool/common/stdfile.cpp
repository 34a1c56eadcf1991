#include "common/stdfile.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "the tools need a 64-bit off_t");

namespace {

// The streams currently open, so that a flush request can reach them all.
std::set<FILE *> &open_streams() {
  static std::set<FILE *> streams;
  return streams;
}
std::mutex &streams_mutex() {
  static std::mutex mutex;
  return mutex;
}

FILE *stream(diskimage_file *file) { return reinterpret_cast<FILE *>(file); }

// Positions the stream at an absolute 64-bit offset.  Offsets that do not
// fit the signed off_t cannot be reached and fail.
bool seek_to(FILE *f, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace

diskimage_file *stdfile_open(const char *name, const char *mode) {
  FILE *f = std::fopen(name, mode);
  if (f != nullptr) {
    std::lock_guard<std::mutex> lock(streams_mutex());
    open_streams().insert(f);
  }
  return reinterpret_cast<diskimage_file *>(f);
}

void stdfile_close(diskimage_file *file) {
  FILE *f = stream(file);
  if (f == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(streams_mutex());
    open_streams().erase(f);
  }
  std::fclose(f);
}

uint32_t stdfile_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  FILE *f = stream(file);
  if (f == nullptr || !seek_to(f, offset)) return 0;
  return static_cast<uint32_t>(std::fread(buffer, 1, count, f));
}

uint32_t stdfile_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer) {
  FILE *f = stream(file);
  if (f == nullptr || !seek_to(f, offset)) return 0;
  return static_cast<uint32_t>(std::fwrite(buffer, 1, count, f));
}

const diskimage_file_interface stdfile_interface = {stdfile_open, stdfile_close, stdfile_read,
                                                    stdfile_write};

bool stdfile_flush_all() {
  std::lock_guard<std::mutex> lock(streams_mutex());
  bool ok = true;
  for (FILE *f : open_streams()) {
    if (std::fflush(f) != 0) ok = false;
    if (fsync(fileno(f)) != 0) ok = false;
  }
  return ok;
}
