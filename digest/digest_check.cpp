#include "digest/digest_check.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "md5/md5.h"

namespace image_digest {

namespace {

constexpr uint64_t kSector = DISKIMAGE_SECTOR_SIZE;

void finish_digest(md5_context context, uint8_t digest[16]) { md5_final(digest, &context); }

bool equal(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

// One past the last block the handle's own file holds.
uint32_t own_tail(diskimage_handle *h) {
  // Scans down from the last block: with 4 blocks and only block 1 stored, it returns 2. The
  // header is dereferenced unchecked, so check_digest tests it for null first.
  for (uint32_t b = diskimage_get_header(h)->total_blocks; b-- > 0;) {
    uint64_t offset = 0;
    uint32_t length = 0;
    if (diskimage_get_block_entry(h, b, &offset, &length) == DISKIMAGE_ERR_NONE && length != 0)
      return b + 1;
  }
  return 0;
}

}  // namespace

uint32_t absent_tail_start(diskimage_handle *top) {
  const diskimage_header *header = diskimage_get_header(top);
  if (header == nullptr || header->block_size == 0) return 0;
  const uint64_t bs = header->block_size;
  const uint64_t disk = diskimage_disk_size(top);
  // With 64-sector blocks, a 100-sector disk spans (100 + 63) / 64 = 2 blocks; a header counting 3
  // returns 3, meaning no absent tail.
  if ((disk / kSector + bs - 1) / bs < header->total_blocks) return header->total_blocks;
  // One past the last byte any image holds.
  uint64_t reach = 0;
  diskimage_extent runs[256];
  for (uint64_t at = 0; at < disk;) {
    const uint32_t n = diskimage_block_status(top, at, disk - at, DISKIMAGE_STATUS_MAP_ONLY, runs, 256);
    if (n == 0) return header->total_blocks;  // not described: held
    for (uint32_t k = 0; k < n; ++k)
      if (runs[k].image >= 0) reach = runs[k].offset + runs[k].length;
    // One call may describe less than was asked for, so the next starts where the last run ended.
    at = runs[n - 1].offset + runs[n - 1].length;
  }
  // Rounds up, so a partly held block counts as held: data ending at sector 65 gives (65 + 63) /
  // 64 = 2.
  const uint64_t start = (reach / kSector + bs - 1) / bs;
  return static_cast<uint32_t>(std::min<uint64_t>(start, header->total_blocks));
}

// A digest of blocks 0 to k-1 only may end at any k from `own` on: this
// file holds none of the later blocks, whether the chain holds them (the
// parent's, read through the chain) or not (read as zeros, or failing in a
// chain cut short).  The digest so far is compared at each such boundary,
// before the block there is taken in.  It cannot end before `own`, or a
// block this file holds would go unchecked.
DigestStream::DigestStream(diskimage_handle *handle) : header_(diskimage_get_header(handle)) {
  md5_init(&context_);
  if (header_ == nullptr) {
    failed_ = true;
    result_.read_code = DISKIMAGE_ERR_BAD_ARGUMENT;
    return;
  }
  own_ = own_tail(handle);
  tail_ = absent_tail_start(handle);
}

bool DigestStream::prefix_matches() const {
  uint8_t prefix[16];
  finish_digest(context_, prefix);
  return equal(prefix, header_->md5);
}

bool DigestStream::add(const DigestBlock &block) {
  if (failed_) return false;
  if (!prefix_match_ && block.index >= own_ && prefix_matches()) {
    prefix_match_ = true;
    prefix_at_ = block.index;
  }
  if (block.rc != DISKIMAGE_ERR_NONE) {
    failed_ = true;
    failed_at_ = block.index;
    result_.read_code = block.rc;
    result_.read_detail = block.detail;
    tail_absent_ = block.index >= tail_;
    return false;
  }
  md5_update(&context_, block.data.data(), block.data.size());
  return true;
}

DigestCheck DigestStream::finish() {
  DigestCheck result = std::move(result_);
  if (header_ == nullptr) {
    result.outcome = DigestCheck::Outcome::unreadable;
    return result;
  }
  finish_digest(context_, result.computed);
  if (!failed_ && equal(result.computed, header_->md5)) {
    result.outcome = DigestCheck::Outcome::match;
    result.covered_blocks = header_->total_blocks;
    return result;
  }
  if (prefix_match_) {
    result.outcome = DigestCheck::Outcome::match_tail;
    result.covered_blocks = prefix_at_;
    result.first_unreadable = prefix_at_;
    return result;
  }
  if (failed_ && !tail_absent_) {
    result.outcome = DigestCheck::Outcome::unreadable;
    result.first_unreadable = failed_at_;
  } else {
    result.outcome = DigestCheck::Outcome::mismatch;
  }
  return result;
}

DigestCheck check_digest(diskimage_handle *handle, const NextBlock &next) {
  DigestStream stream(handle);
  DigestBlock block;
  bool more = diskimage_get_header(handle) != nullptr;
  while (more && next(block)) more = stream.add(block);
  return stream.finish();
}

}  // namespace image_digest
