#include "commands.h"
#include "error_text.h"
#include "subcommand.h"

namespace dsktool {

void register_verify_command(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("verify", "verify (being written)");
  cmd->callback([] {
    print_message("verify: not available yet");
    exit_with(2);
  });
}

}  // namespace dsktool
