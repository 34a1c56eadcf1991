#include "pack.h"

#include <cstdarg>
#include <cstring>
#include <optional>

#include "library_failure.h"
#include "library_lock.h"

namespace py = pybind11;

namespace pydiskimage {

namespace {

// The run in progress on this thread.  The library's progress callback
// carries no pointer of the caller's, but it is always called on the thread
// that called diskimage_compress().
struct PackRun {
  py::object progress;
  uint32_t total = 0;
  std::optional<py::error_already_set> raised;  // the first exception of the callback
};
thread_local PackRun *current_run = nullptr;

void report(PackRun &run, uint32_t done) {
  if (run.raised || run.progress.is_none()) return;
  py::gil_scoped_acquire gil;
  try {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    run.progress(done, run.total);
  } catch (py::error_already_set &e) {
    run.raised.emplace(std::move(e));
  }
}

// The library passes "Compressing block %d... (ratio=%d%%)  \r": the block
// about to be read, then the ratio.
void library_progress(const char *format, ...) {
  if (current_run == nullptr || format == nullptr) return;
  std::va_list args;
  va_start(args, format);
  const int block = va_arg(args, int);
  va_end(args);
  report(*current_run, block < 0 ? 0 : static_cast<uint32_t>(block));
}

// The parent's digest, which the new image's header names.
void take_parent_digest(const std::string &parent, diskimage_header &templ) {
  diskimage_handle *h = diskimage_open(parent.c_str(), 0, nullptr);
  if (h == nullptr) throw_failure(diskimage_last_error(), "cannot open", parent);
  std::memcpy(templ.parent_md5, diskimage_get_header(h)->md5, sizeof templ.parent_md5);
  templ.flags |= DISKIMAGE_FLAG_HAS_PARENT;
  diskimage_close(h);
}

}  // namespace

void pack(const PackRequest &request) {
  PackRun run;
  run.progress = request.progress;
  diskimage_header templ = request.templ;
  const uint64_t sectors = uint64_t{templ.cylinders} * templ.heads * templ.sectors;
  run.total = templ.block_size == 0 ? 0
                                    : static_cast<uint32_t>((sectors + templ.block_size - 1) /
                                                            templ.block_size);
  diskimage_error code;
  {
    py::gil_scoped_release nogil;
    auto library = lock_library();
    if (!request.parent.empty()) take_parent_digest(request.parent, templ);
    diskimage_set_threads(request.threads);
    current_run = &run;
    code = diskimage_compress(request.source.c_str(), 0, request.destination.c_str(), &templ,
                              request.parent.empty() ? nullptr : request.parent.c_str(),
                              library_progress);
    current_run = nullptr;
  }
  if (run.raised) throw std::move(*run.raised);
  if (code != DISKIMAGE_ERR_NONE) {
    if (code == DISKIMAGE_ERR_CANNOT_OPEN) throw_failure(code, "cannot open", request.source);
    throw_failure(code, "cannot pack " + request.source + " into", request.destination_name);
  }
  report(run, run.total);
  if (run.raised) throw std::move(*run.raised);
}

}  // namespace pydiskimage
