#include "commands.h"
#include "error_text.h"
#include "subcommand.h"

namespace dsktool {

void register_flatten_command(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("flatten", "flatten (being written)");
  cmd->callback([] {
    print_message("flatten: not available yet");
    exit_with(2);
  });
}

}  // namespace dsktool
