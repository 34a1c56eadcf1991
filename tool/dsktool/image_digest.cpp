/*
 * Computes an image's data digest by running check_digest() over its blocks and keeping the
 * computed value, while a callback moves the progress bar.
 */
#include "image_digest.h"

#include <cstring>

#include "data_digest.h"
#include "error_text.h"
#include "progress_bar.h"

namespace dsktool {

bool digest_of_data(diskimage_handle *handle, const std::string &name, const char *label,
                    uint8_t md5[16], std::string &error) {
  const diskimage_header *h = diskimage_get_header(handle);
  if (h == nullptr) {
    error = format_error("cannot read", name, DISKIMAGE_ERR_BAD_ARGUMENT);
    return false;
  }
  // Widened to 64 bits before multiplying, so large images do not overflow the byte counts.
  const uint64_t block_bytes = uint64_t{h->block_size} * DISKIMAGE_SECTOR_SIZE;
  ProgressBar bar(label, uint64_t{h->total_blocks} * block_bytes);
  // Blocks are read and decoded on every core, digested in order.
  const DigestCheck c = check_digest(handle, [&](uint32_t b) { bar.update(b * block_bytes); }, 0);
  bar.finish();
  if (c.outcome == DigestCheck::Outcome::unreadable) {
    // Blocks are read on other threads, so the detail saved there is passed along instead of this
    // thread's last error.
    error = format_error("cannot read", name, c.read_code, c.read_detail) + " at block " +
            std::to_string(c.first_unreadable);
    return false;
  }
  std::memcpy(md5, c.computed, 16);
  return true;
}

}  // namespace dsktool
