/*
 * Holds the one GlobalOptions object, built on first call.
 */
#include "subcommand.h"

namespace dsktool {

GlobalOptions &global_options() {
  static GlobalOptions options;
  return options;
}

}  // namespace dsktool
