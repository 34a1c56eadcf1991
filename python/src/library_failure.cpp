#include "library_failure.h"

#include <cerrno>

#include "diskimage/diskimage.h"
#include "diskimage/posix/diskimage_posix.h"
#include "diskimage/remote/diskimage_remote.h"

namespace py = pybind11;

namespace pydiskimage {

namespace {

int remote_errno(const std::string &reason) {
  if (reason.find("HTTP 404") != std::string::npos) return ENOENT;
  if (reason.find("HTTP 401") != std::string::npos || reason.find("HTTP 403") != std::string::npos)
    return EACCES;
  return 0;
}

}  // namespace

std::string shown_name(const std::string &text) {
  std::string shown(diskimage_remote_redact(text.c_str(), nullptr, 0), '\0');
  diskimage_remote_redact(text.c_str(), shown.data(), shown.size() + 1);
  return shown;
}

void throw_failure(int code, std::string action, std::string filename, std::string filename2) {
  LibraryFailure failure;
  failure.code = code;
  failure.action = std::move(action);
  failure.filename = shown_name(filename);
  failure.filename2 = shown_name(filename2);
  if (diskimage_remote_is_url(filename.c_str()) != 0 && code == DISKIMAGE_ERR_CANNOT_OPEN) {
    failure.reason = diskimage_remote_last_error();
    const std::string prefix = failure.filename + ": ";
    if (failure.reason.rfind(prefix, 0) == 0) failure.reason.erase(0, prefix.size());
    failure.os_errno = remote_errno(failure.reason);
    throw failure;
  }
  // The file table's words for the failure (a remote read that failed),
  // without the file name the message gives anyway.
  if (code == diskimage_last_error()) {
    failure.reason = diskimage_last_error_detail();
    const std::string prefix = failure.filename + ": ";
    if (failure.reason.rfind(prefix, 0) == 0) failure.reason.erase(0, prefix.size());
  }
  // The file table's reason for the calling thread's last failed open; a
  // file in use is EBUSY to Python (InUseError).
  if (code == DISKIMAGE_ERR_CANNOT_OPEN || code == DISKIMAGE_ERR_CANNOT_CREATE)
    failure.os_errno = diskimage_posix_open_in_use() != 0 ? EBUSY : diskimage_posix_open_errno();
  throw failure;
}

void register_failure_translator() {
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      // Any other exception leaves this lambda, and pybind11 offers it to the next translator.
      if (thrown) std::rethrow_exception(thrown);
    } catch (const LibraryFailure &f) {
      auto optional = [](const std::string &s) -> py::object {
        return s.empty() ? py::object(py::none()) : py::object(py::str(s));
      };
      py::object make = py::module_::import("diskimage._errors").attr("_from_library");
      py::object error = make(f.code, f.reason.empty() ? std::string(diskimage_error_text(f.code)) : f.reason,
                              f.action,
                              optional(f.filename), optional(f.filename2),
                              f.os_errno == 0 ? py::object(py::none()) : py::int_(f.os_errno));
      // The type is read from the built object, so _from_library chooses the exception class.
      // PyErr_SetObject takes its own references.
      PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    }
  });
}

}  // namespace pydiskimage
