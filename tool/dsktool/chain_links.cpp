/*
 * Classifies the link from one image of a chain to the next and turns the result into a word or a
 * refusal. link_state() decides; chain_is_complete() asks it about the last member only, and
 * open_complete_chain() makes that test once the chain has opened.
 */
#include "chain_links.h"

namespace dsktool {

LinkState link_state(const ImageChain &chain, std::size_t level) {
  const auto &members = chain.members();
  const ImageChain::Member &m = members.at(level);
  // Tested first, so a failed link is a mismatch whatever the member's position or header flags.
  if (!m.link_ok) return LinkState::mismatch;
  if (level + 1 < members.size()) return LinkState::ok;
  // Only the last member gets here: of three, levels 0 and 1 have already returned.
  const diskimage_header *h = diskimage_get_header(m.handle);
  const bool declares = h != nullptr && (h->flags & DISKIMAGE_FLAG_HAS_PARENT) != 0;
  return declares ? LinkState::not_given : LinkState::none;
}

std::string_view link_word(LinkState state) {
  switch (state) {
    case LinkState::none: return "none";
    case LinkState::ok: return "ok";
    case LinkState::mismatch: return "mismatch";
    case LinkState::not_given: return "not given";
  }
  return "none";
}

bool chain_is_complete(const ImageChain &chain, std::string &error, std::string_view parent_option) {
  // The chain needs at least one member: with none, this wraps around and at() in link_state()
  // throws.
  const std::size_t last = chain.members().size() - 1;
  if (link_state(chain, last) != LinkState::not_given) return true;
  error = chain.members()[last].name + " is a difference image: give its parent with " + std::string(parent_option);
  return false;
}

bool open_complete_chain(ImageChain &chain, const std::string &image, const std::vector<std::string> &parents,
                         std::string &error, std::string_view parent_option) {
  if (chain.open(image, parents, false, ImageChain::LinkPolicy::strict, error) !=
      DISKIMAGE_ERR_NONE)
    return false;
  return chain_is_complete(chain, error, parent_option);
}

}  // namespace dsktool
