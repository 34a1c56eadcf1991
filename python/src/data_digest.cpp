#include "data_digest.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "md5/md5.h"

namespace pydiskimage {

namespace {

// Blocks each thread reads per batch.
constexpr uint32_t kBlocksPerThread = 16;

bool held(diskimage_handle *h, uint32_t block) {
  uint64_t offset = 0;
  uint32_t length = 0;
  return diskimage_get_block_entry(h, block, &offset, &length) == DISKIMAGE_ERR_NONE && length != 0;
}

// One past the last block the handle's own file holds.
uint32_t own_tail(diskimage_handle *h) {
  for (uint32_t b = diskimage_get_header(h)->total_blocks; b-- > 0;)
    if (held(h, b)) return b + 1;
  return 0;
}

// The first block of the handle from which no image of the chain holds a
// sector.
uint32_t chain_tail(diskimage_handle *top) {
  const diskimage_header *top_header = diskimage_get_header(top);
  if (top_header->block_size == 0) return 0;
  uint64_t reach = 0;  // one past the last sector any image holds
  for (diskimage_handle *h = top; h != nullptr; h = diskimage_get_parent(h)) {
    const diskimage_header *header = diskimage_get_header(h);
    if (header == nullptr) break;
    for (uint32_t b = header->total_blocks; b-- > 0;) {
      if (held(h, b)) {
        reach = std::max(reach, (uint64_t{b} + 1) * header->block_size);
        break;
      }
    }
  }
  const uint64_t start = (reach + top_header->block_size - 1) / top_header->block_size;
  return static_cast<uint32_t>(std::min<uint64_t>(start, top_header->total_blocks));
}

bool equal(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

void finish(md5_context context, uint8_t digest[16]) { md5_final(digest, &context); }

}  // namespace

DigestCheck check_digest(diskimage_handle *handle, unsigned threads) {
  DigestCheck result;
  const diskimage_header *h = diskimage_get_header(handle);
  if (h == nullptr) {
    result.outcome = DigestCheck::Outcome::unreadable;
    result.read_code = DISKIMAGE_ERR_BAD_ARGUMENT;
    return result;
  }
  const uint32_t bs = h->block_size;
  const uint32_t total = h->total_blocks;
  const uint32_t own = own_tail(handle);
  const uint32_t tail = chain_tail(handle);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

  md5_context context;
  md5_init(&context);
  std::optional<md5_context> at_own_tail;  // digest state before block `own`
  std::optional<uint32_t> failed;
  bool tail_absent = false;  // the failed block starts a tail no image holds

  const std::size_t block_bytes = std::size_t{bs} * DISKIMAGE_SECTOR_SIZE;
  const uint32_t batch = threads * kBlocksPerThread;
  std::vector<uint8_t> data(block_bytes * std::min(batch, std::max(total, 1u)));
  std::vector<diskimage_error> codes(batch);
  for (uint32_t first = 0; first < total && !failed; first += batch) {
    const uint32_t count = std::min(batch, total - first);
    // Thread t reads blocks t, t + threads, ... of the batch.
    auto read_share = [&](uint32_t t) {
      for (uint32_t i = t; i < count; i += threads) {
        const uint32_t b = first + i;
        codes[i] = diskimage_read(handle, b * bs, bs, data.data() + i * block_bytes) == bs
                       ? DISKIMAGE_ERR_NONE
                       : diskimage_last_error();
      }
    };
    std::vector<std::jthread> workers;
    for (uint32_t t = 1; t < std::min(threads, count); ++t) workers.emplace_back(read_share, t);
    read_share(0);
    workers.clear();
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t b = first + i;
      if (b == own) at_own_tail = context;
      if (codes[i] != DISKIMAGE_ERR_NONE) {
        failed = b;
        result.read_code = codes[i];
        tail_absent = b >= tail;
        break;
      }
      md5_update(&context, data.data() + i * block_bytes, block_bytes);
    }
  }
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
      result.covered_blocks = own;
      result.first_unreadable = own;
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

}  // namespace pydiskimage
