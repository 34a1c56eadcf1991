/*
 * Registers --threads on a command; CLI11 writes into the caller's `threads`, which must outlive
 * parsing and start at 0.
 */
#include "threads_option.h"

namespace dsktool {

CLI::Option *add_threads_option(CLI::App *command, unsigned &threads, const std::string &what) {
  return command
      ->add_option("--threads", threads,
                   what + "; 0 for one per core, at most " + std::to_string(kMaxThreads) + " (default 0)")
      ->check(CLI::Range(0u, kMaxThreads));
}

}  // namespace dsktool
