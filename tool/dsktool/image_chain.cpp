/*
 * Opens an image with its parents and owns the handles. The vector runs from child to farthest
 * parent, so opening walks it backwards and closing forwards; a parent must outlive the images
 * opened against it.
 */
#include "image_chain.h"

#include "common/stdfile.h"
#include "error_text.h"
#include "diskimage/remote/diskimage_remote.h"
#include "open_failure.h"
#include "remote_names.h"
#include "remote_options.h"

namespace dsktool {

const diskimage_file_interface &standard_files() { return *diskimage_remote_files(&stdfile_interface); }

// The remote settings are applied before the table that uses them is installed.
void install_standard_files() {
  configure_remote_files();
  diskimage_set_file_interface(&standard_files());
}

CLI::Option *add_parent_option(CLI::App *command, std::vector<std::string> &parents) {
  // Each --parent takes exactly one value, so in "--parent p.img image.img" the second name stays
  // free for the positional argument.
  return command
      ->add_option("--parent", parents,
                   "parent image; repeat from the nearest (IMAGE's own parent) to the farthest (default: none, "
                   "for a stand-alone image)")
      ->take_all()
      ->allow_extra_args(false)
      ->type_size(1);
}

ImageChain::~ImageChain() { close(); }

void ImageChain::close() {
  // members_[0] is the child of everything after it: close it first.
  for (Member &m : members_) {
    if (m.handle != nullptr) diskimage_close(m.handle);
    m.handle = nullptr;
  }
  members_.clear();
}

// at() throws when no image is open, instead of reading past an empty vector.
const diskimage_header &ImageChain::header() const {
  return *diskimage_get_header(members_.at(0).handle);
}

diskimage_error ImageChain::open(const std::string &image, const std::vector<std::string> &parents,
                                 bool writable, LinkPolicy policy, std::string &error) {
  // Whatever was open before is closed first, so a failed open leaves the chain empty.
  close();
  std::vector<std::string> names;
  names.push_back(image);
  names.insert(names.end(), parents.begin(), parents.end());
  std::vector<Member> opened(names.size());

  // Member does not close its handle, so every handle opened so far must be closed here before
  // returning.
  auto fail = [&](const std::string &name, diskimage_error code, std::size_t level) {
    // A wrong parent is the link's fault: name both ends of it.  A parent
    // is named as the parent of the image below it.
    const std::string shown = shown_name(name);
    if (code == DISKIMAGE_ERR_WRONG_PARENT && level + 1 < names.size())
      error = format_error("cannot open", shown + " with parent " + shown_name(names[level + 1]), code);
    else if (level > 0)
      error = open_failure_text("parent " + shown + " of " + shown_name(names[level - 1]), name, false, code);
    else
      error = open_failure_text(shown, name, writable, code);
    for (Member &m : opened)  // child first: lower indices first
      if (m.handle != nullptr) diskimage_close(m.handle);
    return code;
  };

  // With A and parents P and Q, i runs 2, 1, 0: Q opens without a parent, P against Q, then A
  // against P.
  for (std::size_t i = names.size(); i-- > 0;) {
    Member &m = opened[i];
    // Reports show a URL without its credentials or query.
    m.name = shown_name(names[i]);
    const bool rw = writable && i == 0;
    diskimage_handle *parent = i + 1 < names.size() ? opened[i + 1].handle : nullptr;
    m.handle = diskimage_open(names[i].c_str(), rw ? 1 : 0, parent);
    if (m.handle == nullptr) {
      const diskimage_error code = diskimage_last_error();
      // Only a digest mismatch under the report policy is tolerated: the image is reopened alone
      // and its link marked broken. Its parents stay open as members.
      if (code != DISKIMAGE_ERR_WRONG_PARENT || policy == LinkPolicy::strict)
        return fail(names[i], code, i);
      m.link_ok = false;
      m.handle = diskimage_open(names[i].c_str(), rw ? 1 : 0, nullptr);
      if (m.handle == nullptr) return fail(names[i], diskimage_last_error(), i);
    }
  }
  // Ownership passes only once every image is open.
  members_ = std::move(opened);
  error.clear();
  return DISKIMAGE_ERR_NONE;
}

}  // namespace dsktool
