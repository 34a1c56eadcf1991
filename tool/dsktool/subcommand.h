// How dsktool's subcommands report their exit status, and the options
// every subcommand shares.
//
// A subcommand is a CLI::App added to the top-level app with a callback.
// The callback returns normally for exit status 0.  For any other status it
// calls exit_with(status), which throws CLI::RuntimeError(status); main()
// hands that to CLI::App::exit(), which prints nothing for a RuntimeError
// and returns the code as the process exit status.  Messages belong on
// standard error before exit_with() is called.
#ifndef DSKTOOL_SUBCOMMAND_H
#define DSKTOOL_SUBCOMMAND_H

#include <CLI/CLI.hpp>

namespace dsktool {

// Ends the running subcommand with `status` (0 returns normally).
inline void exit_with(int status) {
  if (status != 0) throw CLI::RuntimeError(status);
}

// Ends the running subcommand with a non-zero `status`.
[[noreturn]] inline void end_with(int status) { throw CLI::RuntimeError(status); }

// Options given on the command line before or after the subcommand name.
struct GlobalOptions {
  bool quiet = false;  // no progress bar, no informational messages
};

// The one instance, filled by CLI11 before any subcommand callback runs.
GlobalOptions &global_options();

}  // namespace dsktool

#endif
