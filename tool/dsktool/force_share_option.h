// The reading commands' --force-share: read an image even while another
// process writes it, skipping the shared image lock (see
// common/file_lock.h).  What is read may then be inconsistent.
#ifndef DSKTOOL_FORCE_SHARE_OPTION_H
#define DSKTOOL_FORCE_SHARE_OPTION_H

#include "cli_fwd.h"

namespace dsktool {

// Adds the flag to a subcommand; given, it turns the shared locks off for
// the whole process.
CLI::Option *add_force_share_option(CLI::App *command);

// True when the subcommand being run has the flag: a refusal of an image
// in use then names it.
bool force_share_offered();

}  // namespace dsktool

#endif
