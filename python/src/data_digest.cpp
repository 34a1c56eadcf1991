#include "data_digest.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace pydiskimage {

namespace {

// Blocks each thread reads per batch.
constexpr uint32_t kBlocksPerThread = 16;

}  // namespace

DigestCheck check_digest(diskimage_handle *handle, unsigned threads) {
  const diskimage_header *h = diskimage_get_header(handle);
  if (h == nullptr) return image_digest::check_digest(handle, [](image_digest::DigestBlock &) { return false; });
  const uint32_t bs = h->block_size;
  const uint32_t total = h->total_blocks;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t block_bytes = std::size_t{bs} * DISKIMAGE_SECTOR_SIZE;
  const uint32_t batch = threads * kBlocksPerThread;
  std::vector<uint8_t> data(block_bytes * std::min(batch, std::max(total, 1u)));
  std::vector<diskimage_error> codes(batch);
  std::vector<std::string> details(batch);  // of a failed read, from its thread
  uint32_t first = 0;  // the batch in `data`
  uint32_t count = 0;  // its blocks
  uint32_t next = 0;   // the block to hand over next
  // Reads the batch that starts at block `from`: thread t reads blocks t,
  // t + threads, ... of it.
  auto read_batch = [&](uint32_t from) {
    first = from;
    count = std::min(batch, total - from);
    auto read_share = [&](uint32_t t) {
      for (uint32_t i = t; i < count; i += threads) {
        const uint32_t b = first + i;
        codes[i] = diskimage_read(handle, b * bs, bs, data.data() + i * block_bytes) == bs
                       ? DISKIMAGE_ERR_NONE
                       : diskimage_last_error();
        details[i] = codes[i] == DISKIMAGE_ERR_NONE ? "" : diskimage_last_error_detail();
      }
    };
    std::vector<std::jthread> workers;
    for (uint32_t t = 1; t < std::min(threads, count); ++t) workers.emplace_back(read_share, t);
    read_share(0);
  };
  return image_digest::check_digest(handle, [&](image_digest::DigestBlock &out) {
    if (next >= total) return false;
    if (next >= first + count) read_batch(next);
    const uint32_t i = next - first;
    out = {next, std::span<const uint8_t>(data.data() + i * block_bytes, block_bytes), codes[i], details[i]};
    ++next;
    return true;
  });
}

}  // namespace pydiskimage
