// Recomputing an image's digest from its blocks, read through its chain,
// and deciding whether it matches the digest in the header: the one
// decision dsktool verify and the Python package's verify both make.
//
// The digest in the header covers the blocks that were read when the image
// was packed, each a full block, in order.  A source shorter than the
// geometry leaves the blocks from some k on absent from the image's own
// file; then the digest covers blocks 0 to k-1 only, whatever the chain
// holds from k on: nothing (a tail absent from every image, read as zeros)
// or its parents' blocks.  Such a tail is recognised at any k from which
// on the image's own file holds no block.
//
// How the blocks are read (on how many threads, how far ahead) is the
// caller's: it hands them over in order.
#ifndef DIGEST_DIGEST_CHECK_H
#define DIGEST_DIGEST_CHECK_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "diskimage/diskimage.h"
#include "md5/md5.h"

namespace image_digest {

struct DigestCheck {
  enum class Outcome {
    match,       // every block read and the digest matches
    match_tail,  // the digest matches blocks 0 to covered_blocks-1; the rest is an absent tail
    mismatch,    // every block needed was read, the digest differs
    unreadable,  // block first_unreadable could not be read
  };
  Outcome outcome = Outcome::mismatch;
  uint32_t covered_blocks = 0;    // blocks the matching digest covers
  uint32_t first_unreadable = 0;  // for unreadable, and the tail start for match_tail
  diskimage_error read_code = DISKIMAGE_ERR_NONE;
  std::string read_detail;        // with read_code: the file table's words for it, or ""
  uint8_t computed[16] = {};      // digest over every block read (before any failure)
};

// One block handed to the check: its index, its bytes and the read's code.
struct DigestBlock {
  uint32_t index = 0;
  std::span<const uint8_t> data;
  diskimage_error rc = DISKIMAGE_ERR_NONE;
  std::string_view detail;  // with rc: diskimage_last_error_detail() of the reading thread
};

// Hands over the next block of the image, blocks 0, 1, ... in order (the
// bytes stay valid until the next call); false when there is none left.
// After a block that failed to read no more are asked for.
using NextBlock = std::function<bool(DigestBlock &block)>;

// The same check for a caller that has the blocks pushed at it (extract
// --verify digests the blocks it writes): add() them in order, while it
// returns true, then finish().
class DigestStream {
 public:
  explicit DigestStream(diskimage_handle *handle);
  DigestStream(const DigestStream &) = delete;
  DigestStream &operator=(const DigestStream &) = delete;

  // Takes in the next block; false once no more are wanted (after a block
  // that failed to read, or for a handle that is not live).
  bool add(const DigestBlock &block);
  DigestCheck finish();

 private:
  bool prefix_matches() const;

  const diskimage_header *header_;
  uint32_t own_ = 0;   // one past the last block the handle's own file holds
  uint32_t tail_ = 0;  // the start of the chain's absent tail
  md5_context context_;
  bool prefix_match_ = false;
  uint32_t prefix_at_ = 0;  // the first k whose prefix digest matches
  bool failed_ = false;
  uint32_t failed_at_ = 0;
  bool tail_absent_ = false;  // the failed block starts a tail no image holds
  DigestCheck result_;
};

// Digests the blocks `next` hands over and checks them against the
// header's digest of `handle` (with its parents open as the chain).
DigestCheck check_digest(diskimage_handle *handle, const NextBlock &next);

// The first block of `top` from which on no image of the chain holds any
// sector up to the end of top's blocks (the start of an absent tail), from
// the library's block status; top's total blocks when the last is held.
// Blocks lying past the disk's end (a header whose geometry is smaller
// than its blocks) are beyond what block status describes: they are taken
// as held, so that no tail is judged absent that might not be.
uint32_t absent_tail_start(diskimage_handle *top);

}  // namespace image_digest

#endif
