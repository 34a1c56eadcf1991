#include "helper_environment.h"

#include <unistd.h>

namespace dsktool::serve {

bool helper_needs(std::string_view variable) {
  const std::string_view name = variable.substr(0, variable.find('='));
  return name == "PATH" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_");
}

// The kept strings are the environment's own: they stay valid because the
// full environment is put back, untouched, before anything can change it.
HelperEnvironment::HelperEnvironment() : full_(environ) {
  for (char **v = full_; v != nullptr && *v != nullptr; ++v)
    if (helper_needs(*v)) kept_.push_back(*v);
  kept_.push_back(nullptr);
  environ = kept_.data();
}

HelperEnvironment::~HelperEnvironment() { environ = full_; }

}  // namespace dsktool::serve
