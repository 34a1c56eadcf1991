// zlib's compressor for whole blocks, and the choice between the codecs.
// At level 9 the streams are those of the library's own deflater (raw
// deflate, window bits 15, memory level 8, default strategy), so the
// default run writes the same bytes as every earlier one.
#include "diskimage/block_compressor.h"

#include <new>

#include <zlib.h>

#include "diskimage/codec.h"
#include "diskimage/libdeflate_compressor.h"

namespace diskimage {

namespace {

constexpr int kZlibDefaultLevel = 9;

class zlib_block_compressor final : public block_compressor {
 public:
  zlib_block_compressor() = default;
  zlib_block_compressor(const zlib_block_compressor &) = delete;
  zlib_block_compressor &operator=(const zlib_block_compressor &) = delete;
  ~zlib_block_compressor() override {
    if (ready_) deflateEnd(&stream_);
  }

  diskimage_error init(int level) {
    const diskimage_error rc =
        setup_result(deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
    ready_ = rc == DISKIMAGE_ERR_NONE;
    return rc;
  }

  diskimage_error encode(std::span<const uint8_t> block, std::span<uint8_t> out,
                         uint32_t &length) override {
    length = 0;
    if (!ready_ || deflateReset(&stream_) != Z_OK) return DISKIMAGE_ERR_DEFLATE_FAILED;
    stream_.next_in = const_cast<Bytef *>(block.data());
    stream_.avail_in = static_cast<uInt>(block.size());
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream_, Z_FINISH) == Z_STREAM_END && stream_.total_out < block.size())
      length = static_cast<uint32_t>(stream_.total_out);
    return DISKIMAGE_ERR_NONE;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

bool choice_valid(const compressor_choice &choice) {
  switch (choice.codec) {
    case DISKIMAGE_DEFLATE_ZLIB:
      return choice.level >= 0 && choice.level <= 9;
    case DISKIMAGE_DEFLATE_LIBDEFLATE:
      return choice.level >= 0 && choice.level <= 12;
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
