// The byte buffers the server sends and receives through.  Growing one
// leaves the new bytes uninitialised: they are about to be overwritten by a
// socket read or a disk read, and clearing megabytes first would only cost.
#ifndef DSKTOOL_SERVE_WIRE_BYTES_H
#define DSKTOOL_SERVE_WIRE_BYTES_H

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace dsktool::serve {

// Value-initialisation (the zero fill of resize) becomes default
// initialisation; construction with a value is unchanged.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U> &) noexcept {}

  template <class U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

using WireBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace dsktool::serve

#endif
