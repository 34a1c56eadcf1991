// dsktool: the general command for disk images.  Every subcommand is built
// on the library's public operations; see command_line.h, commands.h and
// subcommand.h.
#include "command_line.h"
#include "common/atomic_output.h"

int main(int argc, char **argv) {
  install_output_signal_handling();
  return dsktool::run_command_line(argc, argv);
}
