// dsktool's command line: the top-level app with its global options and
// every subcommand, and the run of one command line to its exit status.
#ifndef DSKTOOL_COMMAND_LINE_H
#define DSKTOOL_COMMAND_LINE_H

#include <CLI/CLI.hpp>

namespace dsktool {

// Adds the global options, the footer and every subcommand to `app`.
void build_command_line(CLI::App &app);

// Parses argv with an app from build_command_line() and runs the chosen
// subcommand; returns the exit status (exit_status.h).  Usage errors print
// their message and give exit_usage.
int run_command_line(int argc, char **argv);

}  // namespace dsktool

#endif
