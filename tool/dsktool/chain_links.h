// The state of each link of an opened chain, in words both people and
// scripts read.
#ifndef DSKTOOL_CHAIN_LINKS_H
#define DSKTOOL_CHAIN_LINKS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "image_chain.h"

namespace dsktool {

enum class LinkState {
  none,       // the image has no parent and none was given
  ok,         // the next image is this one's parent: the digests match
  mismatch,   // the next image given is not this one's parent
  not_given,  // the image declares a parent but none was given
};

// The link from member `level` of `chain` to the next one.
LinkState link_state(const ImageChain &chain, std::size_t level);

// "none", "ok", "mismatch", "not given".
std::string_view link_word(LinkState state);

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

}  // namespace dsktool

#endif
