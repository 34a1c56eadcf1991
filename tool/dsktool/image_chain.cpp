/*
 * Opens an image with its parents as one library chain and turns failures into messages that name
 * the right file. ImageChain::open() fills members_ from the top handle, and the other methods
 * work from that list. Only the top handle is owned; closing it ends the whole chain. The helpers
 * below add the completeness check and sector reads with an error code.
 */
#include "image_chain.h"

#include <CLI/CLI.hpp>

#include "common/stdfile.h"
#include "error_text.h"
#include "diskimage/remote/diskimage_remote.h"
#include "open_failure.h"
#include "remote_names.h"
#include "remote_options.h"

namespace dsktool {

const diskimage_file_interface &standard_files() { return *diskimage_remote_files(&stdfile_interface); }

void install_standard_files() {
  configure_remote_files();
  diskimage_set_file_interface(&standard_files());
  diskimage_set_file_truncate(diskimage_remote_truncate_op(stdfile_truncate));
}

CLI::Option *add_parent_option(CLI::App *command, std::vector<std::string> &parents) {
  // Each --parent takes exactly one value, so a word after it is left for the positional arguments
  // instead of being swallowed as another parent.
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
  if (!members_.empty()) diskimage_close(members_[0].handle);  // closes the parents too
  members_.clear();
}

// Throws std::out_of_range when no chain is open.
const diskimage_header &ImageChain::header() const {
  return *diskimage_get_header(members_.at(0).handle);
}

diskimage_link_state ImageChain::link(std::size_t level) const {
  return diskimage_chain_link(image(), static_cast<uint32_t>(level));
}

diskimage_error ImageChain::open(const std::string &image, const std::vector<std::string> &parents,
                                 bool writable, uint32_t policy, std::string &error) {
  // Lets an object be reused: the earlier chain is closed even if the new one then fails to open.
  close();
  std::vector<std::string> names{image};
  names.insert(names.end(), parents.begin(), parents.end());
  std::vector<const char *> list;
  // The pointers refer to the strings in names, which must not change before the library call.
  for (const std::string &name : names) list.push_back(name.c_str());
  uint32_t failed = 0;
  diskimage_handle *top =
      diskimage_open_chain(list.data(), static_cast<uint32_t>(list.size()), writable ? 1 : 0, policy, &failed);
  if (top == nullptr) {
    const diskimage_error code = diskimage_last_error();
    const std::size_t level = failed;
    // A wrong parent is the link's fault: name both ends of it.  A parent
    // is named as the parent of the image below it.
    const std::string shown = shown_name(names.at(level));
    // With image a and parents b and c, a failure at level 1 reads "b with parent c" for a wrong
    // parent and "parent b of a" for other codes. The bounds test keeps names[level + 1] valid for
    // the last image.
    if (code == DISKIMAGE_ERR_WRONG_PARENT && level + 1 < names.size())
      error = format_error("cannot open", shown + " with parent " + shown_name(names[level + 1]), code);
    else if (level > 0)
      error = open_failure_text("parent " + shown + " of " + shown_name(names[level - 1]), names[level], false,
                                code);
    else
      error = open_failure_text(shown, names[level], writable, code);
    return code;
  }
  // Reports show a URL without its credentials or query.
  for (std::size_t i = 0; i < names.size(); ++i)
    members_.push_back({shown_name(names[i]), diskimage_chain_member(top, static_cast<uint32_t>(i))});
  error.clear();
  return DISKIMAGE_ERR_NONE;
}

// The chain must be open, since an empty member list has no last element. Only the farthest member
// is tested: the others have their parent in the list.
bool chain_is_complete(const ImageChain &chain, std::string &error, std::string_view parent_option) {
  const std::size_t last = chain.members().size() - 1;
  if (chain.link(last) != DISKIMAGE_LINK_NOT_GIVEN) return true;
  error = chain.members()[last].name + " is a difference image: give its parent with " + std::string(parent_option);
  return false;
}

// When only the completeness check fails, the chain stays open until its owner closes or destroys
// it.
bool open_complete_chain(ImageChain &chain, const std::string &image, const std::vector<std::string> &parents,
                         std::string &error, std::string_view parent_option) {
  if (chain.open(image, parents, false, DISKIMAGE_CHAIN_STRICT, error) != DISKIMAGE_ERR_NONE) return false;
  return chain_is_complete(chain, error, parent_option);
}

diskimage_error read_chain_sectors(diskimage_handle *top, uint32_t first, uint32_t count,
                                   uint8_t *buffer, uint32_t *failed_sector) {
  const uint32_t got = diskimage_read(top, first, count, buffer);
  if (got == count) return DISKIMAGE_ERR_NONE;
  // Sectors before the failure were read: first 128 with 10 sectors got reports sector 138.
  if (failed_sector != nullptr) *failed_sector = first + got;
  const diskimage_error code = diskimage_last_error();
  // A short read must not come back as success, even when the library recorded no error.
  return code == DISKIMAGE_ERR_NONE ? DISKIMAGE_ERR_READ_FAILED : code;
}

}  // namespace dsktool
