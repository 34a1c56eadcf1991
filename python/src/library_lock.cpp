/*
 * Hands out one shared mutex, held while the returned lock lives.
 */
#include "library_lock.h"

namespace pydiskimage {

std::unique_lock<std::mutex> lock_library() {
  static std::mutex library;
  return std::unique_lock<std::mutex>(library);
}

}  // namespace pydiskimage
