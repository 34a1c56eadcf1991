/*
 * Registers the flag and records, apart from whether it was given, that the chosen subcommand has
 * it.
 */
#include "force_share_option.h"

#include <CLI/CLI.hpp>

#include "common/file_lock.h"

namespace dsktool {

namespace {

bool g_offered = false;  // set while parsing, before any command runs

}  // namespace

bool force_share_offered() { return g_offered; }

CLI::Option *add_force_share_option(CLI::App *command) {
  // Runs when this subcommand starts parsing, even without the flag; other subcommands leave
  // g_offered false.
  command->preparse_callback([](std::size_t) { g_offered = true; });
  return command->add_flag_callback(
      "--force-share", [] { set_force_share(true); },
      "read even while another process writes the image: no image lock is taken or checked "
      "for the files read (default: off, an image being written is refused as in use)");
}

}  // namespace dsktool
