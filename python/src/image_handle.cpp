#include "image_handle.h"

#include <stdexcept>

#include "library_failure.h"

namespace pydiskimage {

HandleOwner open_chain(const std::vector<std::string> &names, bool writable, uint32_t policy) {
  if (names.empty()) throw std::invalid_argument("an image path is needed");
  std::vector<const char *> list;
  for (const std::string &name : names) list.push_back(name.c_str());
  uint32_t failed = 0;
  HandleOwner h(diskimage_open_chain(list.data(), static_cast<uint32_t>(list.size()), writable ? 1 : 0,
                                     policy, &failed));
  if (h) return h;
  const int code = diskimage_last_error();
  const bool two = code == DISKIMAGE_ERR_WRONG_PARENT && failed + 1 < names.size();
  throw_failure(code, "cannot open", names.at(failed), two ? names[failed + 1] : std::string());
}

}  // namespace pydiskimage
