// An open image together with the parents named on the command line, and
// what only the tool adds to the library's chain: the `--parent` option
// and the names its messages show.
//
// Parents are given as `--parent P` repeated from nearest to farthest: the
// first is IMAGE's own parent, the second that parent's parent, and so on.
// The library opens them farthest first, so that every image is opened
// against its already-open parent and each link's digest is checked; they
// are closed child first.  Opening installs the standard-file operations unless
// the caller installed others before (see install_standard_files()).  Any
// image may be a URL; only IMAGE opened writable may not.
#ifndef DSKTOOL_IMAGE_CHAIN_H
#define DSKTOOL_IMAGE_CHAIN_H

#include <cstddef>
#include <string>
#include <vector>

#include "cli_fwd.h"

#include "diskimage/diskimage.h"

namespace dsktool {

// Installs the tools' file operations in the library: names that are URLs
// open read-only through the remote file table (configured from the
// remote options, remote_options.h), every other name through
// stdfile_interface, whose files stdfile_truncate() cuts.
void install_standard_files();

// The table install_standard_files() installs, for code that reads a file
// through it directly (raw_image_file.h).
const diskimage_file_interface &standard_files();

// Adds the repeatable `--parent P` option to a subcommand.
CLI::Option *add_parent_option(CLI::App *command, std::vector<std::string> &parents);

// The chain as the library opens it (diskimage_open_chain()), with the
// names the tool's reports and messages show.
class ImageChain {
 public:
  // One image of the chain.  level 0 is IMAGE, 1 its parent, ...
  struct Member {
    std::string name;  // as reports show it (shown_name())
    diskimage_handle *handle = nullptr;
  };

  ImageChain() = default;
  ~ImageChain();
  ImageChain(const ImageChain &) = delete;
  ImageChain &operator=(const ImageChain &) = delete;

  // Opens `image` with `parents` (nearest first), every link checked under
  // `policy` (DISKIMAGE_CHAIN_STRICT or _REPORT); only `image` is opened
  // writable when asked.  On failure nothing stays open, `error` holds a
  // message naming the file (a parent as "parent P of C", a wrong link by
  // both its ends), the reason (the system's, when it refused the file)
  // and the code, and the library's code is returned; DISKIMAGE_ERR_NONE
  // on success.
  diskimage_error open(const std::string &image, const std::vector<std::string> &parents,
                       bool writable, uint32_t policy, std::string &error);

  // Closes every image, child first.  Safe to call twice.
  void close();

  diskimage_handle *image() const { return members_.empty() ? nullptr : members_[0].handle; }
  const diskimage_header &header() const;  // IMAGE's header; only while open
  const std::vector<Member> &members() const { return members_; }
  // The link from member `level` to the next one (diskimage_chain_link()).
  diskimage_link_state link(std::size_t level) const;

 private:
  std::vector<Member> members_;  // [0] = IMAGE, then its parents; [0] owns them
};

// False, with a message for the user in `error`, when the farthest image
// given declares a parent that was not given: blocks it leaves to that
// parent cannot be read.  The message names the command's option for
// parents, `parent_option`.
bool chain_is_complete(const ImageChain &chain, std::string &error, std::string_view parent_option = "--parent");

// Opens IMAGE with its parents, every link checked, and requires the chain
// to be complete (as reading every block needs).  False with a message for
// the user in `error`.
bool open_complete_chain(ImageChain &chain, const std::string &image, const std::vector<std::string> &parents,
                         std::string &error, std::string_view parent_option = "--parent");

// Reads `count` sectors from `first` on through the chain of `top` into
// `buffer`: NONE, or the library's code with the sector that failed in
// *failed_sector (when not NULL).  In a complete chain a sector no image
// holds reads as zeros.
diskimage_error read_chain_sectors(diskimage_handle *top, uint32_t first, uint32_t count,
                                   uint8_t *buffer, uint32_t *failed_sector);

}  // namespace dsktool

#endif
