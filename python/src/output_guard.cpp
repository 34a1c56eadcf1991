/*
 * Binds four helpers into a Python module, each answering a question about a path or a set of
 * creation settings. Three are plain calls that return their answer as values, which
 * pybind11/stl.h turns into booleans, lists of tuples or None. The fourth is an object that owns
 * an open descriptor, so what it holds lasts until release() or its destruction.
 */
#include "output_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "common/image_signature.h"
#include "common/lock_holders.h"
#include "diskimage/diskimage.h"
#include "diskimage/posix/image_lock.h"

namespace py = pybind11;

namespace pydiskimage {

namespace {

// The exclusive image lock of an existing file, from construction to
// release(): a target the tools or another Image have open is in use.
class TargetLock {
 public:
  // Without O_CREAT an absent target stays absent, and O_NONBLOCK makes opening a FIFO that has no
  // reader fail instead of waiting. Just the in_use result sets the flag; after any other result
  // the descriptor stays open.
  explicit TargetLock(const std::string &name) : fd_(::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (fd_ >= 0 && diskimage_posix::lock_whole(fd_, true) == diskimage_posix::lock_result::in_use) {
      in_use_ = true;
      release();
    }
  }
  ~TargetLock() { release(); }
  TargetLock(const TargetLock &) = delete;
  TargetLock &operator=(const TargetLock &) = delete;

  // The answer found at construction; release() does not change it.
  bool in_use() const { return in_use_; }
  void release() {
    // Closing the descriptor gives up the lock. The -1 makes a second call, or the destructor
    // after an explicit release, do nothing, so a descriptor number reused elsewhere is not closed
    // by mistake.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;  // -1 when the file is not there, not writable, or released
  bool in_use_ = false;
};

// The reason diskimage_create() would refuse this template, or nothing.
std::optional<std::pair<int, std::string>> template_problem(uint32_t cylinders, uint32_t heads, uint32_t sectors,
                                                            uint32_t block_size, uint32_t compression) {
  // Fields that no argument covers reach the check as zero.
  diskimage_header t{};
  t.cylinders = cylinders;
  t.heads = heads;
  t.sectors = sectors;
  t.block_size = block_size;
  t.compression = compression;
  diskimage_finding why{};
  if (diskimage_check_template(&t, &why) == DISKIMAGE_ERR_NONE) return std::nullopt;
  return std::make_pair(static_cast<int>(why.code), std::string(why.reason));
}

}  // namespace

void bind_output_guard(py::module_ &m) {
  m.def("begins_like_an_image", [](const std::string &name) { return begins_like_an_image(name); }, py::arg("name"),
        "True when the file begins with an image header.");
  m.def(
      "lock_holders",
      [](const std::string &name) {
        std::vector<std::pair<int, std::string>> out;
        for (const LockHolder &h : lock_holders(name)) out.emplace_back(static_cast<int>(h.pid), h.command);
        return out;
      },
      py::arg("name"), "(pid, command) of every process seen holding an image lock on the file.");
  m.def("template_problem", &template_problem, py::arg("cylinders"), py::arg("heads"), py::arg("sectors"),
        py::arg("block_size"), py::arg("compression"),
        "(code, reason) when image creation would refuse these settings, else None.");
  py::class_<TargetLock>(m, "TargetLock")
      .def(py::init<const std::string &>(), py::arg("name"))
      .def_property_readonly("in_use", &TargetLock::in_use)
      .def("release", &TargetLock::release);
}

}  // namespace pydiskimage
