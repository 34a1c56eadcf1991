// The library-wide values: installed file operations, the per-thread last
// error, the thread count for whole-image compression.
#include "diskimage/library_state.h"

#include <atomic>
#include <string>

namespace diskimage {
namespace {

// The operations of the installed table, each its own atomic: a call
// may install a new table while other threads transfer through the old one
// (handles opened earlier keep working with either, as the header says).
struct installed_ops {
  std::atomic<diskimage_file *(*)(const char *, const char *)> open{nullptr};
  std::atomic<void (*)(diskimage_file *)> close{nullptr};
  std::atomic<uint32_t (*)(diskimage_file *, uint64_t, uint32_t, void *)> read{nullptr};
  std::atomic<uint32_t (*)(diskimage_file *, uint64_t, uint32_t, const void *)> write{nullptr};
  std::atomic<int (*)(diskimage_file *)> sync{nullptr};
  std::atomic<diskimage_truncate_fn> truncate{nullptr};
};

installed_ops g_file_ops;
thread_local diskimage_error t_last_error = DISKIMAGE_ERR_NONE;
// The file operations' reason for the failure in progress (set through
// diskimage_set_file_error()), and the detail of the last error it became.
thread_local std::string t_file_error;
thread_local std::string t_last_detail;
std::atomic<unsigned> g_compress_threads{0};

}  // namespace

diskimage_file_interface file_ops() {
  return diskimage_file_interface{
      g_file_ops.open.load(std::memory_order_acquire), g_file_ops.close.load(std::memory_order_acquire),
      g_file_ops.read.load(std::memory_order_acquire), g_file_ops.write.load(std::memory_order_acquire),
      g_file_ops.sync.load(std::memory_order_acquire)};
}

diskimage_error set_last_error(diskimage_error code) {
  if (code == DISKIMAGE_ERR_NONE) {  // a reset: nothing noted before it belongs to what follows
    t_file_error.clear();
    t_last_detail.clear();
  } else if (!t_file_error.empty()) {
    t_last_detail = std::move(t_file_error);
    t_file_error.clear();
  } else if (code != t_last_error) {
    t_last_detail.clear();  // the same code recorded again keeps its detail
  }
  t_last_error = code;
  return code;
}

diskimage_truncate_fn file_truncate_op() { return g_file_ops.truncate.load(std::memory_order_acquire); }

unsigned compress_threads() { return g_compress_threads.load(std::memory_order_relaxed); }

}  // namespace diskimage

extern "C" void diskimage_set_file_interface(const diskimage_file_interface *table) {
  const diskimage_file_interface t = table != nullptr ? *table : diskimage_file_interface{};
  diskimage::g_file_ops.open.store(t.open, std::memory_order_release);
  diskimage::g_file_ops.close.store(t.close, std::memory_order_release);
  diskimage::g_file_ops.read.store(t.read, std::memory_order_release);
  diskimage::g_file_ops.write.store(t.write, std::memory_order_release);
  diskimage::g_file_ops.sync.store(t.sync, std::memory_order_release);
  // The truncate operation belongs to the table it was installed with.
  diskimage::g_file_ops.truncate.store(nullptr, std::memory_order_release);
}

extern "C" void diskimage_set_file_truncate(diskimage_truncate_fn truncate) {
  diskimage::g_file_ops.truncate.store(truncate, std::memory_order_release);
}

extern "C" diskimage_error diskimage_last_error(void) { return diskimage::t_last_error; }

extern "C" void diskimage_set_file_error(const char *text) {
  if (text == nullptr) diskimage::t_file_error.clear();
  else diskimage::t_file_error = text;
}

extern "C" const char *diskimage_last_error_detail(void) { return diskimage::t_last_detail.c_str(); }

extern "C" void diskimage_set_threads(unsigned count) {
  diskimage::g_compress_threads.store(count, std::memory_order_relaxed);
}
