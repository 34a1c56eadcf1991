// Turning the library's progress callback into the progress bar.  The
// callback is a plain function, so the bar it drives is held here for the
// duration of one compression run.
#ifndef DSKTOOL_PACK_PROGRESS_H
#define DSKTOOL_PACK_PROGRESS_H

#include <cstdint>

#include "diskimage/diskimage.h"
#include "progress_bar.h"

namespace dsktool {

// While alive, pack_progress_callback() reports to `bar`: block i of
// `block_bytes` bytes each means i x block_bytes bytes done.
class PackProgress {
 public:
  PackProgress(ProgressBar &bar, uint64_t block_bytes);
  ~PackProgress();
  PackProgress(const PackProgress &) = delete;
  PackProgress &operator=(const PackProgress &) = delete;
};

// The callback to give diskimage_compress(); does nothing without a live
// PackProgress.
diskimage_progress_fn pack_progress_callback();

}  // namespace dsktool

#endif
