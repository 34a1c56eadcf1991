// The stored forms of the blocks a write covers whole, made before the write
// takes its handle.
//
// Deflating is most of a write's work, and it needs nothing of the image
// but its block size, its compression and its compressor choice, which no
// write changes.  So a write deflates the blocks it covers whole first, on
// the library's workers and holding only a reader's share of the handle for
// a moment (to read the choice): writes of one handle then deflate at once,
// and each holds the handle to itself only to gather its partial blocks and
// store.  Up to kEarlyBytes of whole blocks are deflated early; a longer
// write deflates the rest under the lock as before, in batches.
//
// The same moment chooses the write's form (write_form.h): a write that
// goes fast deflates nothing; its whole blocks are only checked for zeros.
#ifndef DISKIMAGE_WHOLE_BLOCK_FORMS_H
#define DISKIMAGE_WHOLE_BLOCK_FORMS_H

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "diskimage/block_compressor.h"
#include "diskimage/handle.h"

namespace diskimage {

// The stored form of one block's new contents.  `zero`: the all-zero block's
// form; otherwise `length` bytes at `data`, or (length 0) the block raw.
struct block_form {
  const uint8_t *data = nullptr;
  uint32_t length = 0;
  bool zero = false;
};

// Encodes one block (block bytes at `block`) of a zlib image with this
// thread's compressor of `choice`: the zero form when it is all zeros and
// the image has one (`zero` not empty), else deflated into `out` (block
// bytes).  DEFLATE_FAILED or NO_MEMORY when the codec cannot be set up.
diskimage_error encode_block(const compressor_choice &choice, const std::vector<uint8_t> &zero,
                             std::span<const uint8_t> block, std::span<uint8_t> out,
                             block_form &form);

// The fast form of one block: the zero form as encode_block() gives it,
// else the block raw.
block_form fast_form(const std::vector<uint8_t> &zero, std::span<const uint8_t> block);

class whole_block_forms {
 public:
  // Whole blocks deflated before a write takes its handle, at most.
  static constexpr uint64_t kEarlyBytes = uint64_t{16} << 20;

  // Encodes the blocks that sectors [first, first + count) of `src` cover
  // whole, the first kEarlyBytes of them.  The caller holds the open list
  // shared and none of h's locks.  Makes nothing for an image stored
  // uncompressed or a range that leaves the disk; a block that fails to
  // encode is left for the write to encode (and report) itself.
  void make(diskimage_handle &h, uint64_t first, uint64_t count, const uint8_t *src);

  // The form made for block `b`, or null.
  const block_form *find(uint32_t b) const;

  // True when the write stores its blocks fast (chosen by make()).
  bool fast() const { return fast_; }

 private:
  uint64_t first_block_ = 0;
  std::vector<block_form> forms_;
  std::unique_ptr<uint8_t[]> made_;  // a block's bytes per form, in block order
  std::vector<uint8_t> ok_;    // 1 where the form was made
  bool fast_ = false;
};

}  // namespace diskimage

#endif
