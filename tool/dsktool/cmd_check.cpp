#include "commands.h"
#include "error_text.h"
#include "subcommand.h"

namespace dsktool {

void register_check_command(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("check", "check (being written)");
  cmd->callback([] {
    print_message("check: not available yet");
    exit_with(2);
  });
}

}  // namespace dsktool
