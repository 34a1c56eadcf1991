#include "library_failure.h"

#include <cerrno>

#include "diskimage/diskimage.h"
#include "diskimage/posix/diskimage_posix.h"

namespace py = pybind11;

namespace pydiskimage {

void throw_failure(int code, std::string action, std::string filename, std::string filename2) {
  LibraryFailure failure;
  failure.code = code;
  failure.action = std::move(action);
  failure.filename = std::move(filename);
  failure.filename2 = std::move(filename2);
  // The file table's reason for the calling thread's last failed open; a
  // file in use is EBUSY to Python (InUseError).
  if (code == DISKIMAGE_ERR_CANNOT_OPEN || code == DISKIMAGE_ERR_CANNOT_CREATE)
    failure.os_errno = diskimage_posix_open_in_use() != 0 ? EBUSY : diskimage_posix_open_errno();
  throw failure;
}

void register_failure_translator() {
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const LibraryFailure &f) {
      auto optional = [](const std::string &s) -> py::object {
        return s.empty() ? py::object(py::none()) : py::object(py::str(s));
      };
      py::object make = py::module_::import("diskimage._errors").attr("_from_library");
      py::object error = make(f.code, std::string(diskimage_error_text(f.code)), f.action,
                              optional(f.filename), optional(f.filename2),
                              f.os_errno == 0 ? py::object(py::none()) : py::int_(f.os_errno));
      PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    }
  });
}

}  // namespace pydiskimage
