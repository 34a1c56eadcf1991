// The subcommands that make an image usable as a disk by other programs:
// `serve` (a network block device server) and `mount` (a FUSE file system
// holding the disk as one file).
#ifndef DSKTOOL_SERVE_SERVE_COMMANDS_H
#define DSKTOOL_SERVE_SERVE_COMMANDS_H

#include <CLI/CLI.hpp>

void register_serve_commands(CLI::App &app);

#endif
