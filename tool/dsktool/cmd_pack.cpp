#include "commands.h"
#include "error_text.h"
#include "subcommand.h"

namespace dsktool {

void register_pack_command(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("pack", "pack (being written)");
  cmd->callback([] {
    print_message("pack: not available yet");
    exit_with(2);
  });
}

}  // namespace dsktool
