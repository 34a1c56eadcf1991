// The library frame: installed file operations, last error, thread count.
#include "diskimage/library_state.h"

namespace diskimage {
namespace {

// Value-initialized, so each operation is null until a table is installed.
diskimage_file_interface g_file_ops{};
diskimage_error g_last_error = DISKIMAGE_ERR_NONE;
unsigned g_compress_threads = 0;

}  // namespace

const diskimage_file_interface &file_ops() { return g_file_ops; }

// Hands the code back so a caller can record and return it in one statement.
diskimage_error set_last_error(diskimage_error code) {
  g_last_error = code;
  return code;
}

unsigned compress_threads() { return g_compress_threads; }

}  // namespace diskimage

// Copies the table, so the caller's struct need not outlive the call; null clears every operation.
extern "C" void diskimage_set_file_interface(const diskimage_file_interface *table) {
  diskimage::g_file_ops = table != nullptr ? *table : diskimage_file_interface{};
}

extern "C" diskimage_error diskimage_last_error(void) { return diskimage::g_last_error; }

// Stores the count unchecked; 0 restores the initial setting.
extern "C" void diskimage_set_threads(unsigned count) { diskimage::g_compress_threads = count; }
