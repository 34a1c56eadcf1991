// The --threads option of the commands that read or deflate blocks on
// several threads: 0 for one per processor core, else 1 to 256 (more only
// costs memory: every thread has blocks in flight).
#ifndef DSKTOOL_THREADS_OPTION_H
#define DSKTOOL_THREADS_OPTION_H

#include <string>

#include <CLI/CLI.hpp>

namespace dsktool {

inline constexpr unsigned kMaxThreads = 256;

// Adds --threads to `command`, described as `what` ("reading threads").
CLI::Option *add_threads_option(CLI::App *command, unsigned &threads, const std::string &what);

}  // namespace dsktool

#endif
