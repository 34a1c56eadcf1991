// Built instead of fuse_mount.cpp when libfuse 3 is not installed.
#include "fuse_mount.h"

namespace dsktool::serve {

bool fuse_mount_available() { return false; }

int run_fuse_mount(DiskExport &, const std::string &, const std::string &, bool) { return 1; }

}  // namespace dsktool::serve
