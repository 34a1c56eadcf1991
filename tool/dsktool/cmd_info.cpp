#include "commands.h"
#include "error_text.h"
#include "subcommand.h"

namespace dsktool {

void register_info_command(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("info", "info (being written)");
  cmd->callback([] {
    print_message("info: not available yet");
    exit_with(2);
  });
}

}  // namespace dsktool
