// Fuzz target: the disk view on a chain of three images, checked against a
// flat model of the disk.  The input chooses each image's block size,
// compression, length (a parent may be shorter than the disk) and which
// blocks it holds (data, or the all-zero block stored), then a run of
// operations: byte-range reads, writes, zeroing (written or punched),
// block status, flushes and reopening.  Every read must equal the model;
// every status run must cover the range in order, and a run said to read
// as zeros must be zeros in the model.  Any difference aborts.
//
//   byte 0..8     three members (top first), 3 bytes each: block size
//                 (1 + b % 8), compression (bit 0) and length in sectors
//                 (16 + b % 49; the top's is the disk), held blocks (bits of
//                 the third byte, repeated: bit k % 8 for block k), with
//                 block k all zero when k % 3 == 0
//   then          operations of 8 bytes: kind, offset (3 bytes), length
//                 (2 bytes), seed, spare
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diskimage/diskimage.h"
#include "fixtures/image_builder.h"
#include "fixtures/mem_file.h"

namespace {

using fx::Bytes;

constexpr std::size_t kMembers = 3;
constexpr std::size_t kPrefix = 3 * kMembers;
constexpr std::size_t kOpSize = 8;
constexpr std::size_t kMaxOps = 64;
constexpr std::uint32_t kSector = DISKIMAGE_SECTOR_SIZE;
const char *const kNames[kMembers] = {"t.img", "m.img", "b.img"};

void check(bool ok) {
  if (!ok) std::abort();
}

struct Member {
  std::uint32_t block_size = 1;
  std::uint32_t compression = 0;
  std::uint32_t sectors = 16;
  std::uint8_t held = 0;
};

Bytes block_bytes(std::size_t member, std::uint32_t block, std::uint32_t size) {
  Bytes data(std::size_t{size} * kSector, 0);
  if (block % 3 == 0) return data;
  std::uint32_t x = static_cast<std::uint32_t>(member * 7919 + block * 104729 + 1);
  for (std::size_t i = 0; i < data.size(); ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<std::uint8_t>((i % 64 < 32) ? (x >> 24) : member + 1);
  }
  return data;
}

bool holds(const Member &m, std::uint32_t block) { return (m.held >> (block % 8)) & 1; }

diskimage_handle *open_chain() {
  diskimage_handle *parent = nullptr;
  for (std::size_t i = kMembers; i-- > 0;) {
    parent = diskimage_open(kNames[i], i == 0, parent);
    check(parent != nullptr);
  }
  return parent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kPrefix) return 0;
  fx::MemFs fs;
  fs.install();
  Member members[kMembers];
  diskimage_header headers[kMembers];
  for (std::size_t i = 0; i < kMembers; ++i) {
    Member &m = members[i];
    m.block_size = 1 + data[3 * i] % 8;
    m.compression = (data[3 * i] >> 3) & 1;
    m.sectors = 16 + data[3 * i + 1] % 49;
    m.held = data[3 * i + 2];
    headers[i] = fx::make_header(m.compression, m.block_size, m.sectors, 1, 1,
                                 DISKIMAGE_FLAG_WRITABLE, static_cast<std::uint8_t>(0x20 + i));
  }
  for (std::size_t i = 0; i + 1 < kMembers; ++i) fx::link_parent(headers[i], headers[i + 1]);
  for (std::size_t i = 0; i < kMembers; ++i) {
    fx::ImageBuilder image(headers[i]);
    for (std::uint32_t b = 0; b < headers[i].total_blocks; ++b) {
      if (!holds(members[i], b)) continue;
      const Bytes block = block_bytes(i, b, members[i].block_size);
      if (members[i].compression == DISKIMAGE_COMPRESSION_ZLIB && b % 2 == 0)
        image.add_deflated(b, block);
      else
        image.add_raw(b, block);
    }
    fs.put(kNames[i], image.build());
  }

  // The flat model: each sector from the first member that holds it (a
  // member holds nothing past its end), zeros where none does.
  const std::uint64_t disk_sectors = members[0].sectors;
  Bytes model(disk_sectors * kSector, 0);
  for (std::uint64_t s = 0; s < disk_sectors; ++s) {
    for (std::size_t i = 0; i < kMembers; ++i) {
      const Member &m = members[i];
      const std::uint32_t total = (m.sectors + m.block_size - 1) / m.block_size;
      const auto b = static_cast<std::uint32_t>(s / m.block_size);
      if (b >= total || !holds(m, b)) continue;
      const Bytes block = block_bytes(i, b, m.block_size);
      std::memcpy(model.data() + s * kSector, block.data() + (s % m.block_size) * kSector, kSector);
      break;
    }
  }

  diskimage_handle *top = open_chain();
  const std::uint64_t disk = model.size();
  check(diskimage_disk_size(top) == disk);
  Bytes buffer;
  for (std::size_t n = kPrefix; n + kOpSize <= size && (n - kPrefix) / kOpSize < kMaxOps;
       n += kOpSize) {
    const std::uint8_t *op = data + n;
    const std::uint64_t offset =
        (op[1] | (std::uint32_t{op[2]} << 8) | (std::uint32_t{op[3]} << 16)) % disk;
    const std::uint64_t length =
        std::min<std::uint64_t>(1 + (op[4] | (std::uint32_t{op[5]} << 8)), disk - offset);
    switch (op[0] % 7) {
      case 0: {
        buffer.assign(length, 0xEE);
        check(diskimage_pread(top, buffer.data(), length, offset) == length);
        check(std::equal(buffer.begin(), buffer.end(), model.begin() + static_cast<std::ptrdiff_t>(offset)));
        break;
      }
      case 1: {
        buffer.resize(length);
        for (std::size_t i = 0; i < length; ++i)
          buffer[i] = (i / 97) % 2 == 0 ? 0 : static_cast<std::uint8_t>(op[6] + i);
        check(diskimage_pwrite(top, buffer.data(), length, offset) == length);
        std::copy(buffer.begin(), buffer.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
        break;
      }
      case 2:
      case 3: {
        const std::uint32_t flags = op[0] % 7 == 3 ? DISKIMAGE_ZERO_PUNCH : 0;
        check(diskimage_pwrite_zeroes(top, length, offset, flags) == length);
        std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(offset), length, 0);
        break;
      }
      case 4: {
        diskimage_extent runs[16];
        const std::uint32_t max = 1 + op[6] % 16;
        const std::uint32_t got = diskimage_block_status(top, offset, length, op[7] & 1, runs, max);
        check(got >= 1 && got <= max);
        std::uint64_t at = offset;
        for (std::uint32_t k = 0; k < got; ++k) {
          const diskimage_extent &r = runs[k];
          check(r.offset == at && r.length > 0 && r.offset + r.length <= offset + length);
          check(r.image >= -1 && r.image < static_cast<std::int32_t>(kMembers));
          check((r.image == -1) == ((r.flags & DISKIMAGE_EXTENT_HOLE) != 0));
          if (r.flags & DISKIMAGE_EXTENT_HOLE) check((r.flags & DISKIMAGE_EXTENT_ZERO) != 0);
          if (r.flags & DISKIMAGE_EXTENT_ZERO)
            check(std::all_of(model.begin() + static_cast<std::ptrdiff_t>(r.offset),
                              model.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length),
                              [](std::uint8_t b) { return b == 0; }));
          at += r.length;
        }
        break;
      }
      case 5:
        check(diskimage_flush(top) == DISKIMAGE_ERR_NONE);
        break;
      default:
        diskimage_close_all();
        top = open_chain();
        break;
    }
  }
  buffer.assign(disk, 0xEE);
  check(diskimage_pread(top, buffer.data(), disk, 0) == disk);
  check(buffer == model);
  diskimage_close_all();
  return 0;
}
