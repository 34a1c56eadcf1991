// A thread of the server's own that does the work a writable image leaves
// for later (diskimage_maintain()): flushes the journal's entries into the
// map when its bound is reached, so that no request waits for that, and
// whatever else the library keeps for quiet moments.
#ifndef DSKTOOL_SERVE_IMAGE_MAINTAINER_H
#define DSKTOOL_SERVE_IMAGE_MAINTAINER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "diskimage/diskimage.h"

namespace dsktool::serve {

class ImageMaintainer {
 public:
  // Starts the thread for a writable `image` (nothing for a read-only one);
  // `image` must stay open until the maintainer is destroyed.
  ImageMaintainer(diskimage_handle *image, bool writable);
  // Stops the thread, after the slice it is doing.
  ~ImageMaintainer();
  ImageMaintainer(const ImageMaintainer &) = delete;
  ImageMaintainer &operator=(const ImageMaintainer &) = delete;

  // How long the thread sleeps when the library has nothing left to do.
  static constexpr std::chrono::milliseconds kIdlePause{20};

 private:
  void run();

  diskimage_handle *image_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // protected by mutex_
  std::thread thread_;
};

}  // namespace dsktool::serve

#endif
