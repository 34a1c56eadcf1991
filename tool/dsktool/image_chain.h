// An open image together with the parents named on the command line.
//
// Parents are given as `--parent P` repeated from nearest to farthest: the
// first is IMAGE's own parent, the second that parent's parent, and so on.
// They are opened farthest first, so that every image is opened against its
// already-open parent and the library checks each link's digest; they are
// closed child first.  Opening installs the standard-file operations unless
// the caller installed others before (see install_standard_files()).  Any
// image may be a URL; only IMAGE opened writable may not.
#ifndef DSKTOOL_IMAGE_CHAIN_H
#define DSKTOOL_IMAGE_CHAIN_H

#include <cstddef>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "diskimage/diskimage.h"

namespace dsktool {

// Installs the tools' file operations in the library: names that are URLs
// open read-only through the remote file table (configured from the
// remote options, remote_options.h), every other name through
// stdfile_interface.
void install_standard_files();

// The table install_standard_files() installs, for file interfaces that
// wrap it (chain_source.h).
const diskimage_file_interface &standard_files();

// Adds the repeatable `--parent P` option to a subcommand.
CLI::Option *add_parent_option(CLI::App *command, std::vector<std::string> &parents);

class ImageChain {
 public:
  // How a link whose digest does not match is treated.
  enum class LinkPolicy {
    strict,  // the open fails with WRONG_PARENT
    report,  // the image is opened without its parent and the link is
             // marked broken; reads of blocks it does not hold then fail
  };

  // One image of the chain.  level 0 is IMAGE, 1 its parent, ...
  struct Member {
    std::string name;  // as reports show it (shown_name())
    diskimage_handle *handle = nullptr;
    bool link_ok = true;  // false: the next image is not this one's parent
  };

  ImageChain() = default;
  ~ImageChain();
  ImageChain(const ImageChain &) = delete;
  ImageChain &operator=(const ImageChain &) = delete;

  // Opens `parents` (nearest first) and then `image`; only `image` is opened
  // writable when asked.  On failure everything opened is closed, `error`
  // holds a message naming the file (a parent as "parent P of C"), the
  // reason (the system's, when it refused the file) and the code, and the
  // library's code is returned; DISKIMAGE_ERR_NONE on success.
  diskimage_error open(const std::string &image, const std::vector<std::string> &parents,
                       bool writable, LinkPolicy policy, std::string &error);

  // Closes every image, child first.  Safe to call twice.
  void close();

  diskimage_handle *image() const { return members_.empty() ? nullptr : members_[0].handle; }
  const diskimage_header &header() const;  // IMAGE's header; only while open
  const std::vector<Member> &members() const { return members_; }

 private:
  std::vector<Member> members_;  // [0] = IMAGE, then its parents
};

}  // namespace dsktool

#endif
