// dsktool: the general command for disk images.  Every subcommand is built
// on the library's public operations; see command_line.h, commands.h and
// subcommand.h.
#include "command_line.h"
#include "common/atomic_output.h"
#include "process_title.h"

int main(int argc, char **argv) {
  install_output_signal_handling();
  // From here on /proc/PID/cmdline shows no password or signature.
  dsktool::ProgramArguments args(argc, argv);
  return dsktool::run_command_line(args.argc(), args.argv());
}
