// dsktool: the general command for disk images.  Every subcommand is built
// on the library's public operations; see commands.h and subcommand.h.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "subcommand.h"

#ifdef DSKTOOL_HAVE_SERVE
#include "serve/serve_commands.h"
#endif

#ifndef DSKTOOL_VERSION
#define DSKTOOL_VERSION "unknown"
#endif

// Exit status of a command line that cannot be parsed.
constexpr int usage_error_status = 2;

int main(int argc, char **argv) {
  CLI::App app{"dsktool: inspect, verify, extract, pack, flatten and check disk images"};
  app.name("dsktool");
  app.set_version_flag("--version", "dsktool " DSKTOOL_VERSION);
  app.add_flag("-q,--quiet", dsktool::global_options().quiet,
               "no progress bar and no informational messages");
  app.require_subcommand(1, 1);
  app.fallthrough();

  dsktool::register_info_command(app);
  dsktool::register_verify_command(app);
  dsktool::register_extract_command(app);
  dsktool::register_pack_command(app);
  dsktool::register_flatten_command(app);
  dsktool::register_check_command(app);
  dsktool::register_create_command(app);
  dsktool::register_amend_command(app);
  dsktool::register_reseal_command(app);
#ifdef DSKTOOL_HAVE_SERVE
  register_serve_commands(app);
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError &e) {
    return e.get_exit_code();  // a subcommand's own status; it printed its messages
  } catch (const CLI::ParseError &e) {
    const int status = app.exit(e);  // prints help, version or the parse error
    return status == 0 ? 0 : usage_error_status;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "dsktool: %s\n", e.what());
    return usage_error_status;
  }
  return 0;
}
