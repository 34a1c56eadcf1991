#include "image_maintainer.h"

#include <system_error>

namespace dsktool::serve {

ImageMaintainer::ImageMaintainer(diskimage_handle *image, bool writable) : image_(image) {
  if (!writable) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error &) {
    // No thread: the image's writes keep its journal's bound themselves,
    // as for a handle nobody maintains.
  }
}

ImageMaintainer::~ImageMaintainer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ImageMaintainer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    int more = 0;
    const diskimage_error rc = diskimage_maintain(image_, &more);
    lock.lock();
    // A failed slice is tried again after the pause; the library keeps
    // everything written as it was.
    if (more != 0 && rc == DISKIMAGE_ERR_NONE) continue;
    wake_.wait_for(lock, kIdlePause, [this] { return stopping_; });
  }
}

}  // namespace dsktool::serve
