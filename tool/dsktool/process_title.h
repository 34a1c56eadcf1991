// The process title without secrets: /proc/PID/cmdline (what ps and every
// local user see) is the memory of the arguments main() received, so a
// password or a signature in a URL argument would be shown for as long as
// the command runs -- a server for days.  The arguments are copied for the
// program's own use and the originals overwritten in place with their
// redacted form (hide_url_secrets()), the rest of each padded with NUL
// bytes, as curl does for the password of -u.
#ifndef DSKTOOL_PROCESS_TITLE_H
#define DSKTOOL_PROCESS_TITLE_H

#include <string>
#include <vector>

namespace dsktool {

// The arguments as given, owned, for the command line to parse.
class ProgramArguments {
 public:
  // Copies argv[0 .. argc-1], then rewrites the originals without secrets.
  ProgramArguments(int argc, char **argv);

  int argc() const { return static_cast<int>(words_.size()); }
  // Pointers to the copies, NULL-terminated; valid while this lives.
  char **argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

}  // namespace dsktool

#endif
