/*
 * Opens the named images as one chain and fills one finding per image in two passes: headers and
 * links first, then the digests, which need the image data. The link text from the first pass
 * decides whether the second pass reads that image.
 */
#include "verify.h"

#include <cstring>

#include "data_digest.h"
#include "image_handle.h"

namespace pydiskimage {

namespace {


std::string data_word(DigestCheck::Outcome outcome) {
  switch (outcome) {
    case DigestCheck::Outcome::match: return "match";
    case DigestCheck::Outcome::match_tail: return "match tail";
    case DigestCheck::Outcome::mismatch: return "mismatch";
    case DigestCheck::Outcome::unreadable: return "unreadable";
  }
  return "unreadable";
}

}  // namespace

std::vector<ImageFinding> verify_chain(const std::vector<std::string> &names, unsigned threads) {
  const HandleOwner chain = open_chain(names, false, DISKIMAGE_CHAIN_REPORT);
  const uint32_t levels = diskimage_chain_length(chain.get());
  std::vector<ImageFinding> findings(levels);
  for (uint32_t level = 0; level < levels; ++level) {
    ImageFinding &f = findings[level];
    f.path = names[level];
    // A copy, so the finding does not depend on a handle owned by chain, which ends with this
    // function.
    f.header = *diskimage_get_header(diskimage_chain_member(chain.get(), level));
    f.link = diskimage_link_text(diskimage_chain_link(chain.get(), level));
    // The last image has no next one and keeps parent_has all zero. With two names, level 0 takes
    // the md5 of level 1.
    if (level + 1 < levels) {
      const diskimage_header &parent = *diskimage_get_header(diskimage_chain_member(chain.get(), level + 1));
      std::memcpy(f.parent_has, parent.md5, sizeof f.parent_has);
    }
  }
  for (uint32_t level = 0; level < levels; ++level) {
    ImageFinding &f = findings[level];
    // This relies on the exact wording that diskimage_link_text() returns.
    if (f.link == "not given") {  // its absent blocks cannot be read at all
      f.data = "not read";
      continue;
    }
    const DigestCheck check = check_digest(diskimage_chain_member(chain.get(), level), threads);
    f.data = data_word(check.outcome);
    std::memcpy(f.computed, check.computed, sizeof f.computed);
    f.covered_blocks = check.covered_blocks;
    f.first_unreadable = check.first_unreadable;
    f.read_code = check.read_code;
  }
  return findings;
}

}  // namespace pydiskimage
