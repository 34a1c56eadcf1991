// The options every subcommand shares for images named by URL (http://,
// https://, s3://): TLS, timeouts, retries, read-ahead and the s3 settings
// of the remote file table (diskimage/remote/diskimage_remote.h).  They are
// given before or after the subcommand's name and apply to every URL the
// command opens, IMAGE and --parent alike.
#ifndef DSKTOOL_REMOTE_OPTIONS_H
#define DSKTOOL_REMOTE_OPTIONS_H

#include <string_view>

#include "cli_fwd.h"

namespace dsktool {

// Adds the options to `command` (the top-level app or a subcommand); every
// copy fills the one set of settings.
void add_remote_options(CLI::App *command);

// True when `word` is one of these options that takes its value in the
// next argument ("--ca-file FILE", not "--ca-file=FILE").
bool remote_option_takes_value(std::string_view word);

// Hands the settings given so far to the remote file table, for the opens
// that follow.
void configure_remote_files();

}  // namespace dsktool

#endif
