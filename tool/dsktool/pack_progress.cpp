#include "pack_progress.h"

#include <cstdarg>

namespace dsktool {

namespace {

ProgressBar *current_bar = nullptr;
uint64_t current_block_bytes = 0;

// The library passes one format, "Compressing block %d... (ratio=%d%%)",
// whose first argument is the index of the block about to be read.
void report(const char *format, ...) {
  if (current_bar == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  const int block = va_arg(args, int);
  va_end(args);
  if (block > 0) current_bar->update(static_cast<uint64_t>(block) * current_block_bytes);
}

}  // namespace

PackProgress::PackProgress(ProgressBar &bar, uint64_t block_bytes) {
  current_bar = &bar;
  current_block_bytes = block_bytes;
}

PackProgress::~PackProgress() {
  current_bar = nullptr;
  current_block_bytes = 0;
}

diskimage_progress_fn pack_progress_callback() { return report; }

}  // namespace dsktool
