/*
 * Checks a chain of images in two passes: the first records each link and the parent's md5 from
 * the headers, the second recomputes each image's data digest. Both fill one vector of findings,
 * indexed by level, where level + 1 is the parent of level. The second pass depends on the link
 * word set by the first, so their order matters.
 */
#include "verify.h"

#include <cstring>

#include "chain.h"
#include "data_digest.h"

namespace pydiskimage {

namespace {

std::string link_word(const Chain &chain, std::size_t level, const diskimage_header &h) {
  if (!chain.link_ok(level)) return "mismatch";
  // The last level has no next image to compare with, so its own header flag tells a missing
  // parent from a base image.
  if (level + 1 < chain.levels()) return "ok";
  return (h.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0 ? "not given" : "none";
}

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
  Chain chain(names, false, LinkPolicy::report);
  std::vector<ImageFinding> findings(chain.levels());
  for (std::size_t level = 0; level < chain.levels(); ++level) {
    ImageFinding &f = findings[level];
    f.path = chain.name(level);
    f.header = chain.header(level);
    f.link = link_word(chain, level, f.header);
    if (level + 1 < chain.levels()) {
      const diskimage_header parent = chain.header(level + 1);
      std::memcpy(f.parent_has, parent.md5, sizeof f.parent_has);
    }
  }
  for (std::size_t level = 0; level < chain.levels(); ++level) {
    ImageFinding &f = findings[level];
    // This compares with the exact text link_word returns, so the two must change together.
    if (f.link == "not given") {  // its absent blocks cannot be read at all
      f.data = "not read";
      continue;
    }
    const DigestCheck check = check_digest(chain.handle(level), threads);
    f.data = data_word(check.outcome);
    std::memcpy(f.computed, check.computed, sizeof f.computed);
    f.covered_blocks = check.covered_blocks;
    f.first_unreadable = check.first_unreadable;
    f.read_code = check.read_code;
  }
  return findings;
}

}  // namespace pydiskimage
