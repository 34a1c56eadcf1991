// What diskimage.pack() asks before it writes a file, as dsktool's output
// guard asks it: whether a file begins like an image, whether an existing
// target is in use (held for the whole pack, so that no tool opens it
// meanwhile), who holds it, and whether a creation template is accepted.
#ifndef DISKIMAGE_PYTHON_OUTPUT_GUARD_H
#define DISKIMAGE_PYTHON_OUTPUT_GUARD_H

#include <pybind11/pybind11.h>

namespace pydiskimage {

// Adds begins_like_an_image(), lock_holders(), template_problem() and the
// class TargetLock to the module.
void bind_output_guard(pybind11::module_ &m);

}  // namespace pydiskimage

#endif
