// The _diskimage extension: the native half of the diskimage package.  The
// public API (diskimage.open, pack, verify, Image, Error) is the Python
// package around it; this module holds the library and does the transfers
// with the interpreter lock released.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <optional>
#include <shared_mutex>

#include "diskimage/posix/diskimage_posix.h"
#include "diskimage/remote/diskimage_remote.h"

#include "image_handle.h"
#include "library_failure.h"
#include "output_guard.h"
#include "pack.h"
#include "verify.h"

namespace py = pybind11;
using namespace pydiskimage;

namespace {

constexpr uint64_t kSector = DISKIMAGE_SECTOR_SIZE;

// What Python holds: an image and its parents as the library opened them,
// with their names.  Transfers hold `users_` shared, close() exclusively,
// so that closing waits for the transfers of other threads; the object is
// destroyed without the interpreter lock for the same reason.
class ChainObject {
 public:
  ChainObject(std::vector<std::string> names, bool writable)
      : names_(std::move(names)), writable_(writable),
        handle_(open_chain(names_, writable, DISKIMAGE_CHAIN_STRICT)),
        size_(diskimage_disk_size(handle_.get())) {}
  ~ChainObject() {
    if (Py_IsInitialized() && PyGILState_Check()) {
      py::gil_scoped_release nogil;
      close();
    } else {
      close();
    }
  }
  ChainObject(const ChainObject &) = delete;
  ChainObject &operator=(const ChainObject &) = delete;

  void close() {
    std::unique_lock users(users_);
    handle_.reset();  // closes every image, the child first
  }
  bool closed() const {
    std::shared_lock users(users_);
    return !handle_;
  }
  bool writable() const { return writable_; }
  std::size_t levels() const { return names_.size(); }
  const std::string &name(std::size_t level) const { return names_.at(level); }
  uint64_t size() const { return size_; }

  // A copy of member `level`'s current header (flags change with the
  // first write).
  diskimage_header header(std::size_t level) const {
    std::shared_lock users(users_);
    require_open();
    const diskimage_header *h =
        diskimage_get_header(diskimage_chain_member(handle_.get(), static_cast<uint32_t>(level)));
    if (h == nullptr) throw py::index_error("no such image in the chain");
    return *h;
  }

  // Transfers of `length` bytes at `offset`, inside size().
  void read(uint64_t offset, uint8_t *out, std::size_t length) const {
    std::shared_lock users(users_);
    require_open();
    if (length == 0) return;
    const uint64_t done = diskimage_pread(handle_.get(), out, length, offset);
    if (done != length) throw_short("read", offset + done);
  }
  void write(uint64_t offset, const uint8_t *in, std::size_t length) {
    std::shared_lock users(users_);
    require_open();
    if (length == 0) return;
    const uint64_t done = diskimage_pwrite(handle_.get(), in, length, offset);
    if (done != length) throw_short("write", offset + done);
  }
  // In which form the writes store their blocks (DISKIMAGE_WRITE_FORM_*).
  void set_write_form(uint32_t form) {
    std::shared_lock users(users_);
    require_open();
    if (const diskimage_error rc = diskimage_set_write_form(handle_.get(), form); rc != DISKIMAGE_ERR_NONE)
      throw_failure(rc, "cannot set the write form of", names_[0]);
  }
  void flush() {
    std::shared_lock users(users_);
    require_open();
    if (const diskimage_error rc = diskimage_flush(handle_.get()); rc != DISKIMAGE_ERR_NONE)
      throw_failure(rc, "cannot flush", names_[0]);
  }

  // Up to `most` runs of the disk from byte `start` on, each inside one
  // block of the image holding it, with that block's form.
  std::vector<diskimage_block_run> runs(uint64_t start, std::size_t most) const {
    std::shared_lock users(users_);
    require_open();
    std::vector<diskimage_block_run> out(std::min<std::size_t>(most, 4096));
    if (start >= size_ || out.empty()) return {};
    const uint32_t n = diskimage_block_runs(handle_.get(), start, size_ - start, 0, out.data(),
                                            static_cast<uint32_t>(out.size()));
    if (n == 0) throw_failure(diskimage_last_error(), "cannot map sector " + std::to_string(start / kSector) + " of", names_[0]);
    out.resize(n);
    return out;
  }

 private:
  void require_open() const {
    if (!handle_) throw py::value_error("I/O operation on a closed image");
  }
  // Throws for a transfer that stopped short at byte `at` of the disk,
  // naming the sector it stopped in.
  [[noreturn]] void throw_short(const char *verb, uint64_t at) const {
    throw_failure(diskimage_last_error(), std::string("cannot ") + verb + " sector " + std::to_string(at / kSector) + " of",
                  names_[0]);
  }

  const std::vector<std::string> names_;
  const bool writable_;
  HandleOwner handle_;  /* guarded by users_: reset only under it exclusively */
  const uint64_t size_;
  mutable std::shared_mutex users_;
};

// A contiguous buffer of any object that exports one, held for a transfer.
class BufferView {
 public:
  BufferView(const py::object &object, bool writable) {
    // PyBUF_SIMPLE asks for plain contiguous bytes, and PyBUF_WRITABLE makes a read-only object
    // such as bytes refuse. If the request fails the constructor throws, so the destructor does
    // not run and nothing is released that was never acquired.
    const int flags = PyBUF_SIMPLE | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw py::error_already_set();
  }
  // Needs the interpreter lock, so a BufferView must be declared before the gil_scoped_release of
  // its scope: destruction runs in reverse and the lock is back by then.
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView &) = delete;
  BufferView &operator=(const BufferView &) = delete;
  uint8_t *data() const { return static_cast<uint8_t *>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// Bytes of `wanted` at `offset` that lie on the disk.
std::size_t clamp(const ChainObject &chain, uint64_t offset, std::size_t wanted) {
  if (offset >= chain.size()) return 0;
  return static_cast<std::size_t>(std::min<uint64_t>(wanted, chain.size() - offset));
}

py::tuple header_tuple(const diskimage_header &h) {
  // The explicit length keeps zero bytes inside a digest; without it the conversion would stop at
  // the first one.
  auto digest = [](const uint8_t d[16]) { return py::bytes(reinterpret_cast<const char *>(d), 16); };
  return py::make_tuple(h.length, h.version, h.flags, h.compression, h.block_size, h.total_blocks,
                        h.cylinders, h.heads, h.sectors, digest(h.md5), digest(h.parent_md5));
}

// Creates Python objects, so it runs with the interpreter lock held, after verify's unlocked block
// has ended.
py::dict finding_dict(const ImageFinding &f) {
  auto digest = [](const uint8_t d[16]) { return py::bytes(reinterpret_cast<const char *>(d), 16); };
  py::dict d;
  d["path"] = f.path;
  d["header"] = header_tuple(f.header);
  d["link"] = f.link;
  d["parent_has"] = digest(f.parent_has);
  d["data"] = f.data;
  d["computed"] = digest(f.computed);
  d["covered_blocks"] = f.covered_blocks;
  d["first_unreadable"] = f.first_unreadable;
  d["read_code"] = f.read_code;
  return d;
}

const char *form_name(uint32_t form) {
  switch (form) {
    case DISKIMAGE_FORM_ZERO: return "zero";
    case DISKIMAGE_FORM_RAW: return "raw";
    case DISKIMAGE_FORM_DEFLATED: return "compressed";
    default: return "absent";
  }
}

void bind_chain(py::module_ &m) {
  py::class_<ChainObject>(m, "Chain", "An open image and its parents (use diskimage.open).")
      .def(py::init([](const std::vector<std::string> &names, bool writable) {
             py::gil_scoped_release nogil;
             return std::make_unique<ChainObject>(names, writable);
           }),
           py::arg("names"), py::arg("writable"))
      .def("close", [](ChainObject &c) { c.close(); }, py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("closed", [](const ChainObject &c) { return c.closed(); })
      .def_property_readonly("writable", [](const ChainObject &c) { return c.writable(); })
      .def_property_readonly("levels", [](const ChainObject &c) { return c.levels(); })
      .def_property_readonly("size", [](const ChainObject &c) { return c.size(); })
      .def("path", [](const ChainObject &c, std::size_t level) { return c.name(level); })
      .def("header",
           [](const ChainObject &c, std::size_t level) {
             diskimage_header h;
             {
               py::gil_scoped_release nogil;
               h = c.header(level);
             }
             return header_tuple(h);
           })
      .def("read",
           [](const ChainObject &c, uint64_t offset, std::size_t length) {
             const std::size_t n = clamp(c, offset, length);
             py::bytes out(nullptr, n);
             if (n == 0) return out;
             auto *data = reinterpret_cast<uint8_t *>(PyBytes_AsString(out.ptr()));
             py::gil_scoped_release nogil;
             c.read(offset, data, n);
             return out;
           })
      .def("readinto",
           [](const ChainObject &c, uint64_t offset, const py::object &buffer) {
             BufferView view(buffer, true);
             const std::size_t n = clamp(c, offset, view.size());
             py::gil_scoped_release nogil;
             c.read(offset, view.data(), n);
             return n;
           })
      .def("write",
           [](ChainObject &c, uint64_t offset, const py::object &data) {
             BufferView view(data, false);
             if (clamp(c, offset, view.size()) != view.size())
               throw py::value_error("the write reaches beyond the end of the disk");
             py::gil_scoped_release nogil;
             c.write(offset, view.data(), view.size());
             return view.size();
           })
      .def("set_write_form", [](ChainObject &c, uint32_t form) { c.set_write_form(form); },
           py::arg("form"))
      .def("flush", [](ChainObject &c) { c.flush(); }, py::call_guard<py::gil_scoped_release>())
      .def("pieces",
           [](const ChainObject &c, uint64_t start, std::size_t most) {
             std::vector<diskimage_block_run> runs;
             {
               py::gil_scoped_release nogil;
               runs = c.runs(start, most);
             }
             py::list out;
             for (const diskimage_block_run &r : runs)
               out.append(py::make_tuple(r.offset, r.length, r.image, r.block, r.stored_offset,
                                         r.stored_length, form_name(r.form)));
             return out;
           });
}

}  // namespace

PYBIND11_MODULE(_diskimage, m) {
  m.doc() = "Native part of the diskimage package; use the diskimage package itself.";
  // Names that are URLs open read-only through the remote table, every
  // other name through the POSIX one, which also cuts files.
  diskimage_remote_install(diskimage_posix_files());
  diskimage_set_file_truncate(diskimage_remote_truncate_op(diskimage_posix_truncate));
  register_failure_translator();
  bind_chain(m);
  bind_output_guard(m);

  m.def(
      "configure_remote",
      [](bool insecure, std::optional<std::string> ca_file, uint32_t timeout, uint32_t retries,
         uint64_t readahead, std::optional<std::string> s3_endpoint, std::optional<std::string> s3_region,
         bool s3_path_style, std::optional<std::string> s3_profile) {
        diskimage_remote_options o;
        diskimage_remote_default_options(&o);
        auto text = [](const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; };
        o.insecure = insecure ? 1 : 0;
        o.ca_file = text(ca_file);
        o.timeout_seconds = timeout;
        o.retries = retries;
        o.readahead_bytes = readahead;
        o.s3_endpoint = text(s3_endpoint);
        o.s3_region = text(s3_region);
        o.s3_path_style = s3_path_style ? 1 : 0;
        o.s3_profile = text(s3_profile);
        diskimage_remote_configure(&o);  // copies the strings
      },
      py::arg("insecure"), py::arg("ca_file"), py::arg("timeout"), py::arg("retries"), py::arg("readahead"),
      py::arg("s3_endpoint"), py::arg("s3_region"), py::arg("s3_path_style"), py::arg("s3_profile"),
      "Settings of the remote file table for the opens that follow.");

  m.def(
      "remote_defaults",
      [] {
        diskimage_remote_options o;
        diskimage_remote_default_options(&o);
        py::dict d;
        d["timeout"] = o.timeout_seconds;
        d["retries"] = o.retries;
        d["readahead"] = o.readahead_bytes;
        return d;
      },
      "The remote table's defaults: timeout, retries, readahead.");

  m.def("shown_name", [](const std::string &text) { return shown_name(text); }, py::arg("text"),
        "`text` with every URL in it shown without user information, query and fragment.");

  m.def("reason", [](int code) { return std::string(diskimage_error_text(code)); },
        py::arg("code"), "The library's result code in words.");

  m.def(
      "parse_write_form",
      [](const std::string &text) -> py::object {
        uint32_t form = 0;
        if (diskimage_parse_write_form(text.c_str(), &form) != DISKIMAGE_ERR_NONE) return py::none();
        return py::int_(form);
      },
      py::arg("text"), "The form (WRITE_FORM_*) of \"auto\", \"level\" or \"fast\", or None.");
  m.def(
      "parse_deflate",
      [](const std::string &text) -> py::object {
        uint32_t codec = 0;
        int32_t level = 0;
        if (diskimage_parse_deflate(text.c_str(), &codec, &level) != DISKIMAGE_ERR_NONE) return py::none();
        return py::make_tuple(codec, level);
      },
      py::arg("text"), "(codec, level) of a deflate option such as \"libdeflate:6\", or None.");

  m.def(
      "pack",
      [](const std::string &source, const std::string &destination,
         const std::string &destination_name, uint32_t cylinders, uint32_t heads,
         uint32_t sectors, uint32_t block_size, uint32_t compression, bool writable,
         const std::vector<std::string> &parents, unsigned threads, uint32_t codec,
         int32_t level, const py::object &progress) {
        PackRequest r;
        r.source = source;
        r.destination = destination;
        r.destination_name = destination_name;
        r.templ.cylinders = cylinders;
        r.templ.heads = heads;
        r.templ.sectors = sectors;
        r.templ.block_size = block_size;
        r.templ.compression = compression;
        r.templ.flags = writable ? DISKIMAGE_FLAG_WRITABLE : 0;
        r.parents = parents;
        r.threads = threads;
        r.codec = codec;
        r.level = level;
        r.progress = progress;
        pack(r);
      },
      py::arg("source"), py::arg("destination"), py::arg("destination_name"),
      py::arg("cylinders"), py::arg("heads"), py::arg("sectors"), py::arg("block_size"),
      py::arg("compression"), py::arg("writable"), py::arg("parents"), py::arg("threads"),
      py::arg("codec"), py::arg("level"), py::arg("progress"));

  m.def(
      "verify",
      [](const std::vector<std::string> &names, unsigned threads) {
        std::vector<ImageFinding> findings;
        {
          py::gil_scoped_release nogil;
          findings = verify_chain(names, threads);
        }
        py::list out;
        for (const ImageFinding &f : findings) out.append(finding_dict(f));
        return out;
      },
      py::arg("names"), py::arg("threads"));

  m.attr("SECTOR_SIZE") = DISKIMAGE_SECTOR_SIZE;
  m.attr("FLAG_HAS_PARENT") = DISKIMAGE_FLAG_HAS_PARENT;
  m.attr("FLAG_WRITABLE") = DISKIMAGE_FLAG_WRITABLE;
  m.attr("FLAG_MODIFIED") = DISKIMAGE_FLAG_MODIFIED;
  m.attr("FLAG_JOURNAL") = DISKIMAGE_FLAG_JOURNAL;
  m.attr("DEFLATE_ZLIB") = DISKIMAGE_DEFLATE_ZLIB;
  m.attr("DEFLATE_LIBDEFLATE") = DISKIMAGE_DEFLATE_LIBDEFLATE;
  m.attr("DEFLATE_OPTION_TEXT") = DISKIMAGE_DEFLATE_OPTION_TEXT;
  m.attr("WRITE_FORM_OPTION_TEXT") = DISKIMAGE_WRITE_FORM_OPTION_TEXT;
}
