#include "image_chain.h"

#include <utility>

#include "common/stdfile.h"
#include "error_text.h"

namespace dsktool {

void install_standard_files() { diskimage_set_file_interface(&stdfile_interface); }

CLI::Option *add_parent_option(CLI::App *command, std::vector<std::string> &parents) {
  return command
      ->add_option("--parent", parents,
                   "parent image; repeat from the nearest (IMAGE's own parent) to the farthest")
      ->take_all()
      ->allow_extra_args(false)
      ->type_size(1);
}

ImageChain::~ImageChain() { close(); }

ImageChain::ImageChain(ImageChain &&other) noexcept : members_(std::exchange(other.members_, {})) {}

ImageChain &ImageChain::operator=(ImageChain &&other) noexcept {
  if (this != &other) {
    close();
    members_ = std::exchange(other.members_, {});
  }
  return *this;
}

void ImageChain::close() {
  // members_[0] is the child of everything after it: close it first.
  for (Member &m : members_) {
    if (m.handle != nullptr) diskimage_close(m.handle);
    m.handle = nullptr;
  }
  members_.clear();
}

const diskimage_header &ImageChain::header() const {
  return *diskimage_get_header(members_.at(0).handle);
}

bool ImageChain::links_ok() const {
  for (const Member &m : members_)
    if (!m.link_ok) return false;
  return true;
}

diskimage_error ImageChain::open(const std::string &image, const std::vector<std::string> &parents,
                                 bool writable, LinkPolicy policy, std::string &error) {
  close();
  std::vector<std::string> names;
  names.push_back(image);
  names.insert(names.end(), parents.begin(), parents.end());
  std::vector<Member> opened(names.size());

  auto fail = [&](const std::string &name, diskimage_error code) {
    error = format_error("cannot open", name, code);
    for (Member &m : opened)  // child first: lower indices first
      if (m.handle != nullptr) diskimage_close(m.handle);
    return code;
  };

  for (std::size_t i = names.size(); i-- > 0;) {
    Member &m = opened[i];
    m.name = names[i];
    const bool rw = writable && i == 0;
    diskimage_handle *parent = i + 1 < names.size() ? opened[i + 1].handle : nullptr;
    m.handle = diskimage_open(m.name.c_str(), rw ? 1 : 0, parent);
    if (m.handle == nullptr) {
      const diskimage_error code = diskimage_last_error();
      if (code != DISKIMAGE_ERR_WRONG_PARENT || policy == LinkPolicy::strict)
        return fail(m.name, code);
      m.link_ok = false;
      m.link_code = code;
      m.handle = diskimage_open(m.name.c_str(), rw ? 1 : 0, nullptr);
      if (m.handle == nullptr) return fail(m.name, diskimage_last_error());
    }
  }
  members_ = std::move(opened);
  error.clear();
  return DISKIMAGE_ERR_NONE;
}

}  // namespace dsktool
