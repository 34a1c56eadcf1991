// Refusing to create an output over one of the command's inputs: creating
// it truncates the file before a single byte of it is read.
#ifndef DSKTOOL_OUTPUT_GUARD_H
#define DSKTOOL_OUTPUT_GUARD_H

#include <string>
#include <vector>

namespace dsktool {

// True (after printing a message naming both) when `output` is the same
// file as one of `inputs`, also through a link.
bool output_is_an_input(const std::string &output, const std::vector<std::string> &inputs);

// Removes a partly written output after a failure, but only when `output`
// names a regular file itself (never a device such as /dev/null, never
// through a symbolic link).
void remove_failed_output(const std::string &output);

}  // namespace dsktool

#endif
