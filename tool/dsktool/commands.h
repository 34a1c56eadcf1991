// The subcommands built into dsktool; each adds itself to the top-level app.
#ifndef DSKTOOL_COMMANDS_H
#define DSKTOOL_COMMANDS_H

#include <CLI/CLI.hpp>

namespace dsktool {

void register_info_command(CLI::App &app);
void register_verify_command(CLI::App &app);
void register_extract_command(CLI::App &app);
void register_pack_command(CLI::App &app);
void register_flatten_command(CLI::App &app);
void register_check_command(CLI::App &app);
void register_create_command(CLI::App &app);
void register_amend_command(CLI::App &app);
void register_reseal_command(CLI::App &app);
void register_compare_command(CLI::App &app);
void register_map_command(CLI::App &app);
void register_commit_command(CLI::App &app);
void register_rebase_command(CLI::App &app);

}  // namespace dsktool

#endif
