// The library's own worker threads for the deflate work of sector writes.
//
// run_parallel(n, task) runs task(0) .. task(n - 1), spread over the
// workers and the calling thread, and returns when all are done.  Tasks
// must not call the host's file operations (they stay on the calling
// thread).  The workers start on first use, one fewer than the processor
// cores, and sleep while there is nothing to do; calls from several threads
// at once share them.
#ifndef DISKIMAGE_WRITE_WORKERS_H
#define DISKIMAGE_WRITE_WORKERS_H

#include <cstddef>
#include <functional>

namespace diskimage {

void run_parallel(size_t count, const std::function<void(size_t)> &task);

}  // namespace diskimage

#endif
