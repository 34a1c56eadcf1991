// dsktool: the general command for disk images.  Every subcommand is built
// on the library's public operations; see commands.h and subcommand.h.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "common/atomic_output.h"
#include "error_text.h"
#include "exit_status.h"
#include "subcommand.h"

#ifdef DSKTOOL_HAVE_SERVE
#include "serve/serve_commands.h"
#endif

#ifndef DSKTOOL_VERSION
#define DSKTOOL_VERSION "unknown"
#endif

namespace {

const char *const exit_status_footer =
    "Exit status (every subcommand): 0 success (verify: intact, compare: the same, check: "
    "clean); 1 failure (verify: damaged, compare: they differ, an image in use); 2 usage error "
    "(check: damaged); 3 verify: modified since packing, check: clean with dead bytes; 4 an "
    "input cannot be opened; 5 check: incomplete.";

std::string subcommand_list(CLI::App &app) {
  std::string names;
  for (const CLI::App *sub : app.get_subcommands({})) {
    if (!names.empty()) names += ", ";
    names += sub->get_name();
  }
  return names;
}

// The first word of the command line that is not a global option, when it
// names no subcommand: CLI11 would report it as a missing subcommand.
const char *unknown_subcommand(CLI::App &app, int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    if (word[0] == '-') {
      if (std::strcmp(word, "--") == 0) return nullptr;
      continue;  // a global option; CLI11 judges it
    }
    try {
      app.get_subcommand(word);
      return nullptr;
    } catch (const CLI::OptionNotFound &) {
      return word;
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  install_output_signal_handling();
  CLI::App app{
      "dsktool: inspect, verify, extract, pack, flatten, check, serve and mount disk images"};
  app.name("dsktool");
  app.set_version_flag("--version", "dsktool " DSKTOOL_VERSION);
  app.add_flag("-q,--quiet", dsktool::global_options().quiet,
               "no progress bar and no informational messages");
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.footer(exit_status_footer);

  dsktool::register_info_command(app);
  dsktool::register_verify_command(app);
  dsktool::register_extract_command(app);
  dsktool::register_pack_command(app);
  dsktool::register_flatten_command(app);
  dsktool::register_check_command(app);
  dsktool::register_create_command(app);
  dsktool::register_amend_command(app);
  dsktool::register_reseal_command(app);
  dsktool::register_compare_command(app);
  dsktool::register_map_command(app);
  dsktool::register_commit_command(app);
  dsktool::register_rebase_command(app);
#ifdef DSKTOOL_HAVE_SERVE
  register_serve_commands(app);
#endif

  if (const char *word = unknown_subcommand(app, argc, argv)) {
    dsktool::print_message(std::string("unknown subcommand \"") + word +
                           "\"; the subcommands are: " + subcommand_list(app));
    return dsktool::exit_usage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError &e) {
    return e.get_exit_code();  // a subcommand's own status; it printed its messages
  } catch (const CLI::ParseError &e) {
    const int status = app.exit(e);  // prints help, version or the parse error
    return status == 0 ? dsktool::exit_ok : dsktool::exit_usage;
  } catch (const std::exception &e) {
    dsktool::print_message(e.what());
    return dsktool::exit_failed;
  }
  return dsktool::exit_ok;
}
