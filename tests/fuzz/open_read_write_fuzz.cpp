// Fuzz target: an arbitrary byte string opened as an image through the
// in-memory file system, alone, as the child of a valid parent, or as the
// parent of a valid child, then read and written sector by sector as the
// rest of the input directs.  Must never crash, leak, touch freed memory,
// or record result code 7; reads and writes never report more than asked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diskimage/diskimage.h"
#include "fixtures/image_builder.h"
#include "fixtures/mem_file.h"
#include "fuzz_input.h"

namespace {

using fx::Bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_error() { check(static_cast<int>(diskimage_last_error()) != 7); }

// A small valid zlib image of the given block size, partly stored, whose
// geometry covers `sectors` sectors.
Bytes partner_image(std::uint32_t block_size, std::uint32_t sectors, const std::uint8_t (&md5)[16],
                    const std::uint8_t *parent_md5) {
  diskimage_header h = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, block_size, 1, 1,
                                       sectors == 0 ? 1 : sectors, DISKIMAGE_FLAG_WRITABLE);
  std::memcpy(h.md5, md5, 16);
  if (parent_md5 != nullptr) {
    h.flags |= DISKIMAGE_FLAG_HAS_PARENT;
    std::memcpy(h.parent_md5, parent_md5, 16);
  }
  fx::ImageBuilder b(h);
  const std::size_t bytes = std::size_t{block_size} * 512;
  for (std::uint32_t i = 0; i < h.total_blocks; i += 2) {
    Bytes data(bytes, static_cast<std::uint8_t>(i + 1));
    if (i % 4 == 0) {
      b.add_deflated(i, data);
    } else {
      b.add_raw(i, data);
    }
  }
  return b.build();
}

void run_ops(diskimage_handle *h, const std::uint8_t *ops, std::size_t size) {
  const diskimage_header *hd = diskimage_get_header(h);
  check(hd != nullptr);
  const std::uint64_t span = std::uint64_t{hd->total_blocks} * hd->block_size + 4;
  std::vector<std::uint8_t> buf(8 * 512);
  for (std::size_t n = 0; n + fuzzin::kOpSize <= size && n / fuzzin::kOpSize < fuzzin::kMaxOps;
       n += fuzzin::kOpSize) {
    const std::uint8_t kind = ops[n];
    const std::uint32_t count = 1 + ((kind >> 1) & 7);
    const std::uint32_t raw = ops[n + 1] | (std::uint32_t{ops[n + 2]} << 8);
    std::uint64_t sector = raw % span;
    if (kind & 0x10) sector = span > sector ? span - 1 - sector : 0;
    if (sector > UINT32_MAX) sector = UINT32_MAX - raw;
    const auto s = static_cast<std::uint32_t>(sector);
    std::uint32_t done;
    if ((kind & 0x60) == 0x60) {
      // A flush: the journal into the map; for a read-only handle nothing.
      const diskimage_error rc = diskimage_flush(h);
      check(rc == DISKIMAGE_ERR_NONE || rc == DISKIMAGE_ERR_WRITE_FAILED || rc == DISKIMAGE_ERR_NO_MEMORY);
      check(diskimage_last_error() == rc);
      continue;
    }
    if (kind & 1) {
      std::memset(buf.data(), ops[n + 3], buf.size());
      done = diskimage_write(h, s, count, buf.data());
    } else {
      done = diskimage_read(h, s, count, buf.data());
    }
    check(done <= count);
    check((done == count) == (diskimage_last_error() == DISKIMAGE_ERR_NONE));
    check_error();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < fuzzin::kPrefix) return 0;
  const std::uint8_t mode = data[0] & 3;
  const std::uint32_t partner_bs = 1 + (data[0] >> 2);
  const std::size_t length = data[1] | (std::size_t{data[2]} << 8);
  if (length > fuzzin::kMaxImage || fuzzin::kPrefix + length > size) return 0;
  const Bytes image(data + fuzzin::kPrefix, data + fuzzin::kPrefix + length);
  const std::uint8_t *ops = data + fuzzin::kPrefix + length;
  const std::size_t ops_size = size - fuzzin::kPrefix - length;

  fx::MemFs fs;
  fs.set_size_limit(std::uint64_t{1} << 24);
  fs.install();
  fs.put("fuzz.img", image);

  // The fields a partner image must match, when the input is long enough.
  std::uint8_t md5[16] = {}, parent_md5[16] = {};
  if (image.size() >= 76) {
    std::memcpy(md5, image.data() + 44, 16);
    std::memcpy(parent_md5, image.data() + 60, 16);
  }
  std::uint32_t sectors = 64;
  diskimage_header decoded{};
  if (image.size() >= 76 && diskimage_decode_header(image.data(), &decoded) == DISKIMAGE_ERR_NONE &&
      decoded.total_blocks != 0 && decoded.block_size != 0 && decoded.block_size < 2048) {
    const std::uint64_t s = std::uint64_t{decoded.total_blocks} * decoded.block_size;
    sectors = static_cast<std::uint32_t>(s < 4096 ? s : 4096);
  }

  diskimage_handle *target = nullptr;
  diskimage_handle *other = nullptr;
  switch (mode) {
    case fuzzin::alone:
    case fuzzin::alone_writable:
      target = diskimage_open("fuzz.img", mode == fuzzin::alone_writable, nullptr);
      break;
    case fuzzin::as_child:
      fs.put("parent.img", partner_image(partner_bs, sectors, parent_md5, nullptr));
      other = diskimage_open("parent.img", 0, nullptr);
      check(other != nullptr);
      target = diskimage_open("fuzz.img", 1, other);
      break;
    case fuzzin::as_parent: {
      target = diskimage_open("fuzz.img", 0, nullptr);
      if (target == nullptr) break;
      const std::uint8_t child_md5[16] = {0xC5};
      fs.put("child.img", partner_image(partner_bs, sectors, child_md5, md5));
      other = diskimage_open("child.img", 1, target);
      check(other != nullptr);
      break;
    }
  }
  check_error();
  check((target == nullptr) == (diskimage_last_error() != DISKIMAGE_ERR_NONE));

  if (target != nullptr) {
    // In the parent case, the generated child is driven: its reads fall
    // through to the fuzzed image.
    run_ops(mode == fuzzin::as_parent ? other : target, ops, ops_size);
    if (mode == fuzzin::as_parent) {
      // Close the fuzzed parent first: the child must then fail cleanly.
      diskimage_close(target);
      target = nullptr;
      check(diskimage_get_parent(other) == nullptr);
      run_ops(other, ops, ops_size);
    }
    // What was written must still open.
    if (mode != fuzzin::as_parent) {
      diskimage_close(target);
      target = diskimage_open("fuzz.img", 0, mode == fuzzin::as_child ? other : nullptr);
      check_error();
      if (target != nullptr) run_ops(target, ops, ops_size);
    }
  }
  diskimage_close_all();
  check(fs.open_count() == 0);
  return 0;
}
