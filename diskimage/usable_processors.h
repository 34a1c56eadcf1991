// How many processors the library's own threads may use: those of the
// calling thread's affinity mask (as `taskset` or a container's cpuset
// sets it), not every processor of the machine.
#ifndef DISKIMAGE_USABLE_PROCESSORS_H
#define DISKIMAGE_USABLE_PROCESSORS_H

namespace diskimage {

// At least 1.
unsigned usable_processors();

}  // namespace diskimage

#endif
