#include "data_digest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "chain_holder.h"
#include "image_stats.h"
#include "md5/md5.h"
#include "parallel_block_reader.h"

namespace dsktool {

namespace {

void finish(md5_context context, uint8_t digest[16]) { md5_final(digest, &context); }

bool equal(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

}  // namespace

DigestCheck check_digest(diskimage_handle *handle, const std::function<void(uint32_t)> &progress,
                         unsigned threads) {
  DigestCheck result;
  const diskimage_header *h = diskimage_get_header(handle);
  if (h == nullptr) {
    result.outcome = DigestCheck::Outcome::unreadable;
    result.read_code = DISKIMAGE_ERR_BAD_ARGUMENT;
    return result;
  }
  const uint32_t bs = h->block_size;
  const uint32_t total = h->total_blocks;
  const uint32_t own_tail = gather_stats(handle).own_tail;
  const uint32_t chain_tail = absent_tail_start(handle);

  md5_context context;
  md5_init(&context);
  std::optional<md5_context> at_own_tail;  // digest state before block own_tail
  std::optional<uint32_t> failed;
  // True when the failed block starts a tail that no image of the chain holds.
  bool tail_absent = false;

  // Blocks are read ahead on the reader's threads and digested here in order.
  ParallelBlockReader reader(0, total, static_cast<std::size_t>(bs) * DISKIMAGE_SECTOR_SIZE, threads,
                             [&](uint32_t b, std::span<uint8_t> out) {
                               return diskimage_read(handle, b * bs, bs, out.data()) == bs ? DISKIMAGE_ERR_NONE
                                                                                          : diskimage_last_error();
                             });
  ParallelBlockReader::Block block;
  while (reader.next(block)) {
    const uint32_t b = block.index;
    if (b == own_tail) at_own_tail = context;
    if (block.rc != DISKIMAGE_ERR_NONE) {
      failed = b;
      result.read_code = block.rc;
      tail_absent = b >= chain_tail;
      break;
    }
    md5_update(&context, block.data.data(), block.data.size());
    if (progress && (b & 63) == 0) progress(b);
  }
  if (progress) progress(total);
  finish(context, result.computed);

  if (!failed && equal(result.computed, h->md5)) {
    result.outcome = DigestCheck::Outcome::match;
    result.covered_blocks = total;
    return result;
  }
  if (failed && tail_absent && equal(result.computed, h->md5)) {
    result.outcome = DigestCheck::Outcome::match_tail;
    result.covered_blocks = *failed;
    result.first_unreadable = *failed;
    return result;
  }
  if (at_own_tail) {
    uint8_t prefix[16];
    finish(*at_own_tail, prefix);
    if (equal(prefix, h->md5)) {
      result.outcome = DigestCheck::Outcome::match_tail;
      result.covered_blocks = own_tail;
      result.first_unreadable = own_tail;
      return result;
    }
  }
  if (failed && !tail_absent) {
    result.outcome = DigestCheck::Outcome::unreadable;
    result.first_unreadable = *failed;
  } else {
    result.outcome = DigestCheck::Outcome::mismatch;
  }
  return result;
}

}  // namespace dsktool
