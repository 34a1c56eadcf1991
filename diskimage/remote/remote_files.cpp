// The file table of diskimage_remote.h: URLs open as remote objects, every
// other name goes to the fallback table; the options and the per-thread
// error text.
#include "diskimage/remote/diskimage_remote.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "diskimage/remote/remote_file.h"
#include "diskimage/remote/remote_request.h"
#include "diskimage/remote/transfer_stop.h"
#include "diskimage/remote/url_redaction.h"

namespace diskimage_remote {
namespace {

// Wraps either kind of file in a table_file whose address serves as the opaque handle; read,
// write, sync, truncate and close cast it back and branch on what it holds. Settings and fallback
// pointers are shared by the process under g_mutex and copied out at open, so changing them
// affects later opens only. A failed remote open or read leaves its reason in this per-thread
// string, and a successful one clears it. A fallback table must be registered before its truncate
// function, because registering a table drops the truncate.
thread_local std::string t_error;

// Records why a remote open or read failed, for diskimage_remote_last_error()
// and as the detail of the library's failure that follows.
void fail_with(std::string error) {
  // Stored first, so that the pointer passed on refers to the thread's own string and not to the
  // argument, which dies on return.
  t_error = std::move(error);
  diskimage_set_file_error(t_error.c_str());
}

std::mutex g_mutex;
remote_settings g_settings;                                 // guarded by g_mutex
const diskimage_file_interface *g_fallback = nullptr;       // guarded by g_mutex
diskimage_truncate_fn g_fallback_truncate = nullptr;        // guarded by g_mutex

// Returns a copy, so that an open works with one consistent set of options and holds no lock while
// it resolves and connects.
remote_settings current_settings() {
  std::lock_guard lock(g_mutex);
  return g_settings;
}

// Takes the table and its truncate under one lock. Only the table's address is copied, so the
// table must outlive the files opened through it.
const diskimage_file_interface *current_fallback(diskimage_truncate_fn &truncate) {
  std::lock_guard lock(g_mutex);
  truncate = g_fallback_truncate;
  return g_fallback;
}

// What open hands out: a remote object, or a file of the fallback table
// that opened it.
struct table_file {
  // Either `remote` or `fallback` is set, never both; the functions below rely on it when they use
  // `fallback` unchecked after ruling out `remote`.
  std::unique_ptr<remote_file> remote;
  const diskimage_file_interface *fallback = nullptr;
  diskimage_truncate_fn truncate = nullptr;  // the fallback's, as at the open
  diskimage_file *inner = nullptr;
};

table_file *record(diskimage_file *file) { return reinterpret_cast<table_file *>(file); }

diskimage_file *open_remote(const char *name, const char *mode) {
  remote_settings settings = current_settings();
  remote_target target;
  target.settings = std::move(settings);
  // Resolved before the mode is checked, because the mode's message needs the display name, which
  // carries no credentials.
  if (std::string error = resolve_remote_name(name, target.settings, target.request); !error.empty()) {
    fail_with(std::move(error));
    return nullptr;
  }
  if (std::strcmp(mode, "rb") != 0) {
    fail_with(target.request.display_name + ": a remote image opens only for reading");
    return nullptr;
  }
  target.environment = capture_environment(target.request.url);
  std::string error;
  std::unique_ptr<remote_file> remote = remote_file::open(std::move(target), error);
  if (!remote) {
    fail_with(std::move(error));
    return nullptr;
  }
  // Allocation failure is reported as a null handle; `remote` still owns the object then and
  // releases it on return.
  auto *f = new (std::nothrow) table_file;
  if (f == nullptr) {
    fail_with("out of memory");
    return nullptr;
  }
  f->remote = std::move(remote);
  t_error.clear();
  return reinterpret_cast<diskimage_file *>(f);
}

diskimage_file *table_open(const char *name, const char *mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  if (diskimage_remote_is_url(name)) return open_remote(name, mode);
  diskimage_truncate_fn truncate = nullptr;
  const diskimage_file_interface *fallback = current_fallback(truncate);
  if (fallback == nullptr || fallback->open == nullptr) {
    fail_with(std::string(name) + ": not a URL, and no table for local files");
    return nullptr;
  }
  diskimage_file *inner = fallback->open(name, mode);
  if (inner == nullptr) return nullptr;
  auto *f = new (std::nothrow) table_file;
  if (f == nullptr) {
    // The inner file is already open here and no handle will reach the caller, so it would leak
    // without this close.
    if (fallback->close != nullptr) fallback->close(inner);
    return nullptr;
  }
  f->fallback = fallback;
  f->truncate = truncate;
  f->inner = inner;
  return reinterpret_cast<diskimage_file *>(f);
}

// Deleting the record also destroys a remote object through its unique_ptr; a fallback file has to
// be closed through its own table first.
void table_close(diskimage_file *file) {
  table_file *f = record(file);
  if (f == nullptr) return;
  if (f->fallback != nullptr && f->fallback->close != nullptr) f->fallback->close(f->inner);
  delete f;
}

uint32_t table_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  table_file *f = record(file);
  if (f == nullptr) return 0;
  if (f->remote) {
    std::string error;
    const uint32_t n = f->remote->read(offset, count, static_cast<uint8_t *>(buffer), error);
    // The error text, not the count, decides whether a remote read failed; whatever count came
    // back is still returned.
    if (!error.empty()) fail_with(std::move(error));
    else t_error.clear();
    return n;
  }
  return f->fallback->read != nullptr ? f->fallback->read(f->inner, offset, count, buffer) : 0;
}

uint32_t table_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer) {
  table_file *f = record(file);
  if (f == nullptr || f->remote || f->fallback->write == nullptr) return 0;
  return f->fallback->write(f->inner, offset, count, buffer);
}

int table_sync(diskimage_file *file) {
  table_file *f = record(file);
  if (f == nullptr) return -1;
  if (f->remote) return 0;  // nothing is ever written to a remote object
  return f->fallback->sync != nullptr ? f->fallback->sync(f->inner) : -1;
}

int table_truncate(diskimage_file *file, uint64_t length) {
  table_file *f = record(file);
  // Uses the truncate captured at open: a file opened before diskimage_remote_truncate_op() was
  // called keeps failing with -1.
  if (f == nullptr || f->remote || f->truncate == nullptr) return -1;
  return f->truncate(f->inner, length);
}

// Two forms of the table: a fallback without sync gets one without sync, so
// that the library knows flushes cannot reach stable storage.
const diskimage_file_interface kWithSync = {table_open, table_close, table_read, table_write,
                                            table_sync};
const diskimage_file_interface kWithoutSync = {table_open, table_close, table_read, table_write,
                                               nullptr};

}  // namespace
}  // namespace diskimage_remote

using namespace diskimage_remote;

extern "C" void diskimage_remote_default_options(diskimage_remote_options *options) {
  if (options == nullptr) return;
  *options = diskimage_remote_options{};
  // The defaults come from remote_settings itself (30 seconds, 5 retries, 16 MiB of read-ahead),
  // so they are kept in one place.
  const remote_settings defaults;
  options->version = 1;
  options->timeout_seconds = defaults.timeout_seconds;
  options->retries = defaults.retries;
  options->readahead_bytes = defaults.readahead_bytes;
}

// Replaces the settings as a whole; a null or wrong-version argument returns -1 and leaves the
// earlier ones in force. Strings are copied, so the caller may free its own afterwards.
extern "C" int diskimage_remote_configure(const diskimage_remote_options *options) {
  if (options == nullptr || options->version != 1) return -1;
  remote_settings s;
  // Building a std::string from a null pointer is undefined, so null becomes the empty string.
  const auto text = [](const char *p) { return p != nullptr ? std::string(p) : std::string(); };
  s.insecure = options->insecure != 0;
  s.ca_file = text(options->ca_file);
  s.timeout_seconds = options->timeout_seconds;
  s.retries = options->retries;
  s.readahead_bytes = options->readahead_bytes;
  s.s3_endpoint = text(options->s3_endpoint);
  s.s3_region = text(options->s3_region);
  s.s3_path_style = options->s3_path_style != 0;
  s.s3_profile = text(options->s3_profile);
  std::lock_guard lock(g_mutex);
  g_settings = std::move(s);
  return 0;
}

extern "C" int diskimage_remote_is_url(const char *name) {
  if (name == nullptr) return 0;
  return has_scheme(name, "http") || has_scheme(name, "https") || has_scheme(name, "s3") ? 1 : 0;
}

extern "C" const diskimage_file_interface *diskimage_remote_files(
    const diskimage_file_interface *fallback) {
  std::lock_guard lock(g_mutex);
  g_fallback = fallback;
  // The old truncate belongs to the previous table and must not be applied to files of the new
  // one. With no fallback at all the form with sync is returned, since syncing a remote object
  // succeeds.
  g_fallback_truncate = nullptr;
  return fallback == nullptr || fallback->sync != nullptr ? &kWithSync : &kWithoutSync;
}

extern "C" void diskimage_remote_install(const diskimage_file_interface *fallback) {
  diskimage_set_file_interface(diskimage_remote_files(fallback));
}

// Call after diskimage_remote_files() or diskimage_remote_install(), both of which reset this
// pointer. Returns null when the fallback cannot truncate.
extern "C" diskimage_truncate_fn diskimage_remote_truncate_op(diskimage_truncate_fn fallback_truncate) {
  std::lock_guard lock(g_mutex);
  g_fallback_truncate = fallback_truncate;
  return fallback_truncate != nullptr ? table_truncate : nullptr;
}

// The pointer is good until the calling thread's error text next changes; the text is empty when
// there is nothing to report.
extern "C" const char *diskimage_remote_last_error(void) { return t_error.c_str(); }

extern "C" size_t diskimage_remote_redact(const char *text, char *buffer, size_t size) {
  const std::string shown = redact_urls(text != nullptr ? text : "");
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(shown.size(), size - 1);
    std::memcpy(buffer, shown.data(), n);
    buffer[n] = '\0';
  }
  return shown.size();
}

// Takes no lock, so a signal handler may call it.
extern "C" void diskimage_remote_stop(void) { stop_all_transfers(); }
