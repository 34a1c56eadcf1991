#include "data_digest.h"

#include "parallel_block_reader.h"

namespace dsktool {

DigestCheck check_digest(diskimage_handle *handle, const std::function<void(uint32_t)> &progress,
                         unsigned threads) {
  const diskimage_header *h = diskimage_get_header(handle);
  if (h == nullptr) return image_digest::check_digest(handle, [](image_digest::DigestBlock &) { return false; });
  const uint32_t bs = h->block_size;
  const uint32_t total = h->total_blocks;
  // Blocks are read ahead on the reader's threads and digested in order.
  ParallelBlockReader reader(0, total, static_cast<std::size_t>(bs) * DISKIMAGE_SECTOR_SIZE, threads,
                             [&](uint32_t b, std::span<uint8_t> out) {
                               return diskimage_read(handle, b * bs, bs, out.data()) == bs ? DISKIMAGE_ERR_NONE
                                                                                          : diskimage_last_error();
                             });
  const DigestCheck result = image_digest::check_digest(handle, [&](image_digest::DigestBlock &out) {
    ParallelBlockReader::Block block;
    if (!reader.next(block)) return false;
    out = {block.index, block.data, block.rc, block.detail};
    if (progress && (block.index & 63) == 0) progress(block.index);
    return true;
  });
  if (progress) progress(total);
  return result;
}

}  // namespace dsktool
