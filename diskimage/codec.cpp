// Raw-deflate block codec over zlib.
#include "diskimage/codec.h"

namespace diskimage {

// Any failure other than lack of memory, such as Z_STREAM_ERROR for a level zlib rejects, becomes
// CODEC_SETUP.
diskimage_error setup_result(int zlib_result) {
  if (zlib_result == Z_OK) return DISKIMAGE_ERR_NONE;
  return zlib_result == Z_MEM_ERROR ? DISKIMAGE_ERR_NO_MEMORY : DISKIMAGE_ERR_CODEC_SETUP;
}

inflater::~inflater() {
  // ready_ is set only by a successful init(), so a stream that was never set up is not ended.
  if (ready_) inflateEnd(&stream_);
}

diskimage_error inflater::init() {
  stream_ = z_stream{};
  // Negative window bits select raw deflate: no zlib header and no Adler-32 trailer, so inflate
  // has no checksum to verify.
  const diskimage_error rc = setup_result(inflateInit2(&stream_, -15));
  ready_ = rc == DISKIMAGE_ERR_NONE;
  return rc;
}

diskimage_error inflater::decode(std::span<const uint8_t> stored, std::span<uint8_t> block,
                                 bool strict) {
  // The reset keeps zlib's allocations but drops the previous block's history, so blocks decode
  // independently and in any order.
  if (!ready_ || inflateReset(&stream_) != Z_OK) return DISKIMAGE_ERR_INFLATE_FAILED;
  stream_.next_in = const_cast<Bytef *>(stored.data());
  stream_.avail_in = static_cast<uInt>(stored.size());
  stream_.next_out = block.data();
  stream_.avail_out = static_cast<uInt>(block.size());
  stream_.total_in = 0;
  stream_.total_out = 0;
  const int rc = inflate(&stream_, Z_FINISH);
  // Without `strict`, rc is ignored: for a 4096-byte block, a stream that fills all 4096 bytes
  // passes even if its end marker is missing, while 4095 bytes fail.
  if (stream_.total_out != block.size()) return DISKIMAGE_ERR_INFLATE_FAILED;
  if (strict && (rc != Z_STREAM_END || stream_.avail_in != 0)) return DISKIMAGE_ERR_INFLATE_FAILED;
  return DISKIMAGE_ERR_NONE;
}

deflater::~deflater() {
  if (ready_) deflateEnd(&stream_);
}

diskimage_error deflater::init(int level) {
  stream_ = z_stream{};
  const diskimage_error rc =
      setup_result(deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
  ready_ = rc == DISKIMAGE_ERR_NONE;
  return rc;
}

diskimage_error deflater::encode(std::span<const uint8_t> block, std::span<uint8_t> out,
                                 uint32_t &length) {
  length = 0;
  if (!ready_ || deflateReset(&stream_) != Z_OK) return DISKIMAGE_ERR_DEFLATE_FAILED;
  stream_.next_in = const_cast<Bytef *>(block.data());
  stream_.avail_in = static_cast<uInt>(block.size());
  stream_.next_out = out.data();
  stream_.avail_out = static_cast<uInt>(out.size());
  stream_.total_in = 0;
  stream_.total_out = 0;
  const int rc = deflate(&stream_, Z_FINISH);
  // An unfinished stream is no error, merely a block that did not fit. For 4096 bytes, 4095 is
  // kept as the length, but 4096 leaves 0.
  if (rc == Z_STREAM_END && stream_.total_out < block.size())
    length = static_cast<uint32_t>(stream_.total_out);
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage
