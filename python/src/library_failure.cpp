#include "library_failure.h"

#include "diskimage/diskimage.h"
#include "error_text.h"
#include "posix_file.h"

namespace py = pybind11;

namespace pydiskimage {

void throw_failure(int code, std::string action, std::string filename, std::string filename2) {
  LibraryFailure failure;
  failure.code = code;
  failure.action = std::move(action);
  failure.filename = std::move(filename);
  failure.filename2 = std::move(filename2);
  if (code == DISKIMAGE_ERR_CANNOT_OPEN || code == DISKIMAGE_ERR_CANNOT_CREATE) {
    const OpenFailure open = last_open_failure();
    if (open.os_errno != 0) {
      failure.os_errno = open.os_errno;
      if (!open.name.empty()) failure.filename = open.name;
    }
  }
  clear_open_failure();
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
      py::object error = make(f.code, std::string(dsktool::error_reason(f.code)), f.action,
                              optional(f.filename), optional(f.filename2),
                              f.os_errno == 0 ? py::object(py::none()) : py::int_(f.os_errno));
      PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    }
  });
}

}  // namespace pydiskimage
