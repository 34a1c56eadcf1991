// The environment the helper programs libfuse runs (fusermount3, to mount
// and unmount without privileges) are started with.  They inherit the
// process's environment, which may hold credentials (AWS_SECRET_ACCESS_KEY,
// a proxy's password) that the remote images were opened with and that a
// helper has no use for.  While a HelperEnvironment lives, the process's
// environment is only the variables a helper needs: the search path and
// the locale.  It lives only while libfuse mounts or unmounts.  The images
// are all open before the mount, and each file took its settings from the
// environment when it opened; a thread that looks something else up in
// the environment in those moments (a resolver's options, for a read
// ahead) finds it missing for those moments only.
#ifndef DSKTOOL_SERVE_HELPER_ENVIRONMENT_H
#define DSKTOOL_SERVE_HELPER_ENVIRONMENT_H

#include <string_view>
#include <vector>

namespace dsktool::serve {

// True for a variable (NAME=value) a helper program is given.
bool helper_needs(std::string_view variable);

class HelperEnvironment {
 public:
  HelperEnvironment();
  ~HelperEnvironment();  // the full environment again
  HelperEnvironment(const HelperEnvironment &) = delete;
  HelperEnvironment &operator=(const HelperEnvironment &) = delete;

 private:
  char **full_;               // the process's environment, as it was
  std::vector<char *> kept_;  // its variables a helper needs, then null
};

}  // namespace dsktool::serve

#endif
