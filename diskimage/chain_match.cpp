/*
 * Compares a block stretch by stretch: same() asks holder() which image supplies the next sector
 * and how far that answer lasts, then reads the stretch from that image and compares it. The first
 * mismatch or failure ends the work. The scratch buffer is reused by each call, so one object
 * cannot serve two threads at once.
 */
#include "diskimage/chain_match.h"

#include <algorithm>
#include <cstring>

namespace diskimage {

chain_match::chain_match(std::span<diskimage_handle *const> chain, uint32_t block_size)
    : chain_(chain.begin(), chain.end()),
      block_size_(block_size),
      buffer_(size_t{block_size} * DISKIMAGE_SECTOR_SIZE) {
  for (diskimage_handle *h : chain_) block_sizes_.push_back(diskimage_get_header(h)->block_size);
}

// With block sizes 4096 and 1024, sector 1000 and limit 4096, an absent nearer block cuts run to
// 3096, then the farther image's block end cuts it to 24.
int chain_match::holder(uint64_t sector, uint64_t limit, uint64_t &run) const {
  run = limit;
  for (size_t k = 0; k < chain_.size(); ++k) {
    const uint64_t size = block_sizes_[k];
    const uint64_t block = sector / size;
    // Whatever this image holds or not, the answer can change at the end
    // of its block: a nearer image decides sectors before farther ones.
    run = std::min(run, (block + 1) * size - sector);
    uint64_t offset = 0;
    uint32_t length = 0;
    if (block <= UINT32_MAX &&
        diskimage_get_block_entry(chain_[k], static_cast<uint32_t>(block), &offset, &length) ==
            DISKIMAGE_ERR_NONE &&
        offset != 0)
      return static_cast<int>(k);
  }
  return -1;
}

bool chain_match::same(uint32_t block, const uint8_t *data) {
  const uint64_t first = uint64_t{block} * block_size_;
  for (uint64_t done = 0; done < block_size_;) {
    uint64_t run = 0;
    const int k = holder(first + done, block_size_ - done, run);
    // diskimage_read() takes 32-bit sector numbers; a run may end exactly at 2^32.
    if (k < 0 || first + done + run > UINT32_MAX + uint64_t{1}) return false;
    uint8_t *at = buffer_.data() + done * DISKIMAGE_SECTOR_SIZE;
    const uint32_t n = static_cast<uint32_t>(run);
    if (diskimage_read(chain_[k], static_cast<uint32_t>(first + done), n, at) != n) return false;
    if (std::memcmp(at, data + done * DISKIMAGE_SECTOR_SIZE, size_t{n} * DISKIMAGE_SECTOR_SIZE) != 0)
      return false;
    done += run;
  }
  return true;
}

}  // namespace diskimage
