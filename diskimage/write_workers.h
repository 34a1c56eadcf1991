// The library's own worker threads for the deflate work of sector writes.
//
// run_parallel(n, task) runs task(0) .. task(n - 1), spread over the
// workers and the calling thread, and returns when all are done;
// run_in_order() also hands each finished task's result to the calling
// thread in order while the rest run.  Tasks
// must not call the host's file operations (they stay on the calling
// thread).  The workers start on first use, one fewer than the processors
// the process may run on (its affinity mask when they start), named
// "dsk-deflate", and sleep while there is nothing to do; calls from several
// threads at once share them.
#ifndef DISKIMAGE_WRITE_WORKERS_H
#define DISKIMAGE_WRITE_WORKERS_H

#include <cstddef>
#include <functional>

namespace diskimage {

void run_parallel(size_t count, const std::function<void(size_t)> &task);

// Runs task(0) .. task(n - 1) as run_parallel() does, and calls consume(i)
// on the calling thread for i = 0, 1, ... in order, each as soon as task(i)
// has finished, while later tasks still run: the calling thread's serial
// work overlaps the workers'.  When consume returns false no further
// result is consumed and the tasks not yet started are skipped; returns
// false then, once every task has finished or been skipped, true after the
// last consume.
bool run_in_order(size_t count, const std::function<void(size_t)> &task,
                  const std::function<bool(size_t)> &consume);

}  // namespace diskimage

#endif
