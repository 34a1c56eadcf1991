// The --geometry C,H,S option of pack and create: cylinders, heads and
// sectors per track, three decimal numbers joined by commas.  Any other
// form is a usage error that shows the form.  Whether the numbers make a
// disk the format holds is the library's judgement, made later.
#ifndef DSKTOOL_GEOMETRY_OPTION_H
#define DSKTOOL_GEOMETRY_OPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace dsktool {

// Adds --geometry to `command`; given, `geometry` holds the three numbers.
CLI::Option *add_geometry_option(CLI::App *command, std::vector<uint32_t> &geometry, const std::string &help);

}  // namespace dsktool

#endif
