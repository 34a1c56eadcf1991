#include "pack.h"

#include <cstring>
#include <memory>
#include <optional>

#include "image_handle.h"
#include "library_failure.h"

namespace py = pybind11;

namespace pydiskimage {

namespace {

// One run: the caller's progress function and the first exception it
// raised (after which the run reports no more).
struct PackRun {
  py::object progress;
  uint32_t total = 0;
  std::optional<py::error_already_set> raised;
};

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

// `block` is the block about to be read, so the blocks before it are done.
void library_progress(void *user, uint32_t block, int32_t /*ratio*/) {
  report(*static_cast<PackRun *>(user), block);
}

}  // namespace

void pack(const PackRequest &request) {
  PackRun run;
  run.progress = request.progress;
  diskimage_header templ = request.templ;
  const uint64_t sectors = uint64_t{templ.cylinders} * templ.heads * templ.sectors;
  if (templ.block_size != 0)
    run.total = static_cast<uint32_t>((sectors + templ.block_size - 1) / templ.block_size);
  diskimage_error code;
  {
    py::gil_scoped_release nogil;
    // The parent chain, every link checked; the new image names the
    // nearest parent's digest.
    HandleOwner parents;
    std::vector<diskimage_handle *> handles;
    if (!request.parents.empty()) {
      parents = open_chain(request.parents, false, DISKIMAGE_CHAIN_STRICT);
      for (uint32_t i = 0; i < diskimage_chain_length(parents.get()); ++i)
        handles.push_back(diskimage_chain_member(parents.get(), i));
      const diskimage_header &nearest = *diskimage_get_header(parents.get());
      std::memcpy(templ.parent_md5, nearest.md5, sizeof templ.parent_md5);
      templ.flags |= DISKIMAGE_FLAG_HAS_PARENT;
    }
    diskimage_compress_options options{};
    options.source = request.source.c_str();
    options.destination = request.destination.c_str();
    options.templ = &templ;
    options.parents = handles.empty() ? nullptr : handles.data();
    options.parent_count = static_cast<uint32_t>(handles.size());
    options.threads = request.threads;
    options.codec = request.codec;
    options.level = request.level;
    options.progress = library_progress;
    options.progress_user = &run;
    code = diskimage_compress_with_options(&options);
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
