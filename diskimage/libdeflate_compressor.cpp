#include "diskimage/libdeflate_compressor.h"

#include <libdeflate.h>

namespace diskimage {

namespace {

struct compressor_freer {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

class libdeflate_block_compressor final : public block_compressor {
 public:
  explicit libdeflate_block_compressor(libdeflate_compressor *c) : compressor_(c) {}

  // libdeflate returns 0 when the stream does not fit the space it is
  // given; giving it one byte less than a block keeps only streams that
  // are shorter than the block.
  diskimage_error encode(std::span<const uint8_t> block, std::span<uint8_t> out,
                         uint32_t &length) override {
    length = 0;
    if (block.size() < 2 || out.size() < block.size()) return DISKIMAGE_ERR_NONE;
    length = static_cast<uint32_t>(libdeflate_deflate_compress(
        compressor_.get(), block.data(), block.size(), out.data(), block.size() - 1));
    return DISKIMAGE_ERR_NONE;
  }

 private:
  std::unique_ptr<libdeflate_compressor, compressor_freer> compressor_;
};

}  // namespace

diskimage_error make_libdeflate_compressor(int32_t level, std::unique_ptr<block_compressor> &out) {
  libdeflate_compressor *c =
      libdeflate_alloc_compressor(level != 0 ? level : kLibdeflateDefaultLevel);
  if (c == nullptr) return DISKIMAGE_ERR_NO_MEMORY;
  out = std::make_unique<libdeflate_block_compressor>(c);
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage
