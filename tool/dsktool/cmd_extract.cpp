#include "commands.h"
#include "error_text.h"
#include "subcommand.h"

namespace dsktool {

void register_extract_command(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("extract", "extract (being written)");
  cmd->callback([] {
    print_message("extract: not available yet");
    exit_with(2);
  });
}

}  // namespace dsktool
