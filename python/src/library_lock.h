// Serialises the package's calls into the library.  The library keeps
// library-wide state (the installed file operations, the last error, the
// open-image list) that only one thread may use at a time, so every call
// from the package holds this lock; Python threads still run in parallel
// with the library, since transfers release the interpreter lock.
#ifndef DISKIMAGE_PYTHON_LIBRARY_LOCK_H
#define DISKIMAGE_PYTHON_LIBRARY_LOCK_H

#include <mutex>

namespace pydiskimage {

std::unique_lock<std::mutex> lock_library();

}  // namespace pydiskimage

#endif
