// A FUSE file system with one regular file, disk.img, whose bytes are the
// disk of an export.
#ifndef DSKTOOL_SERVE_FUSE_MOUNT_H
#define DSKTOOL_SERVE_FUSE_MOUNT_H

#include <string>

#include "disk_export.h"

namespace dsktool::serve {

// False when dsktool was built without libfuse 3.
bool fuse_mount_available();

// Mounts at `mountpoint` and serves requests on this thread until the file
// system is unmounted or SIGINT, SIGTERM or SIGHUP arrives; then unmounts.
// Returns the exit status: 0 after a clean unmount, 1 when mounting failed.
// `quiet` leaves out the informational lines (mounted, unmounted).
int run_fuse_mount(DiskExport &disk, const std::string &mountpoint, const std::string &image,
                   bool quiet);

}  // namespace dsktool::serve

#endif
