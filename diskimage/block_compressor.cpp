// zlib's compressor for whole blocks, and the choice between the codecs.
// zlib's is the library's own deflater (codec.h) at the level chosen, so at
// the default level 9 a pack writes the same bytes as the library's writes.
#include "diskimage/block_compressor.h"

#include <new>

#include "diskimage/codec.h"
#include "diskimage/libdeflate_compressor.h"

namespace diskimage {

namespace {

constexpr int kZlibDefaultLevel = 9;

class zlib_block_compressor final : public block_compressor {
 public:
  diskimage_error init(int level) { return codec_.init(level); }

  diskimage_error encode(std::span<const uint8_t> block, std::span<uint8_t> out,
                         uint32_t &length) override {
    return codec_.encode(block, out, length);
  }

 private:
  deflater codec_;
};

}  // namespace

bool choice_valid(const compressor_choice &choice) {
  switch (choice.codec) {
    case DISKIMAGE_DEFLATE_ZLIB:
      return choice.level >= 0 && choice.level <= DISKIMAGE_ZLIB_MAX_LEVEL;
    case DISKIMAGE_DEFLATE_LIBDEFLATE:
      return choice.level >= 0 && choice.level <= DISKIMAGE_LIBDEFLATE_MAX_LEVEL;
    default:
      return false;
  }
}

diskimage_error make_block_compressor(const compressor_choice &choice,
                                      std::unique_ptr<block_compressor> &out) {
  if (choice.codec == DISKIMAGE_DEFLATE_LIBDEFLATE)
    return make_libdeflate_compressor(choice.level, out);
  auto zlib = std::make_unique<zlib_block_compressor>();
  if (diskimage_error rc = zlib->init(choice.level != 0 ? choice.level : kZlibDefaultLevel); rc)
    return rc;
  out = std::move(zlib);
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage
