#include "disk_export.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "chain_holder.h"
#include "common/stdfile.h"

namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;
// Sector numbers are 32-bit: the disk ends at sector 2^32 at the latest.
constexpr uint64_t kMaxSectors = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;

// The disk the geometry describes: cylinders x heads x sectors.  The last
// block may run past it; those sectors belong to no cylinder and are not
// part of the disk.  A header whose geometry claims more sectors than its
// blocks hold is cut to the blocks.
uint64_t export_sectors(diskimage_handle *image) {
  const diskimage_header *h = diskimage_get_header(image);
  if (h == nullptr) return 0;
  const uint64_t geometry = uint64_t{h->cylinders} * h->heads * h->sectors;
  const uint64_t stored = uint64_t{h->total_blocks} * h->block_size;
  return std::min({geometry, stored, kMaxSectors});
}

}  // namespace

DiskExport::DiskExport(diskimage_handle *image, bool writable)
    : image_(image), writable_(writable), size_(export_sectors(image) * kSector) {
  if (const diskimage_header *h = diskimage_get_header(image); h != nullptr)
    block_bytes_ = h->block_size * kSector;
}

ExportResult DiskExport::read_sectors(uint32_t first, uint32_t count, uint8_t *out) {
  while (count > 0) {
    const uint32_t done = diskimage_read(image_, first, count, out);
    first += done;
    count -= done;
    out += size_t{done} * kSector;
    if (count == 0) break;
    const diskimage_error code = diskimage_last_error();
    if (code != DISKIMAGE_ERR_BAD_ARGUMENT && code != DISKIMAGE_ERR_SECTOR_BEYOND_END)
      return {code, first};
    if (!dsktool::sector_is_hole(image_, first)) return {code, first};
    std::memset(out, 0, kSector);
    ++first;
    --count;
    out += kSector;
  }
  return {};
}

ExportResult DiskExport::write_sectors(uint32_t first, uint32_t count, const uint8_t *data) {
  const uint32_t done = diskimage_write(image_, first, count, data);
  if (done == count) return {};
  return {diskimage_last_error(), first + done};
}

// Writes `part` at byte `at` of `sector`, keeping the sector's other bytes.
ExportResult DiskExport::merge_sector(uint32_t sector, uint32_t at,
                                      std::span<const uint8_t> part) {
  std::array<uint8_t, kSector> buffer{};
  if (ExportResult r = read_sectors(sector, 1, buffer.data()); !r) return r;
  std::memcpy(buffer.data() + at, part.data(), part.size());
  return write_sectors(sector, 1, buffer.data());
}

ExportResult DiskExport::read(uint64_t offset, std::span<uint8_t> out) {
  std::array<uint8_t, kSector> buffer{};
  while (!out.empty()) {
    const auto sector = static_cast<uint32_t>(offset / kSector);
    const auto at = static_cast<uint32_t>(offset % kSector);
    if (at == 0 && out.size() >= kSector) {
      const auto whole = static_cast<uint32_t>(out.size() / kSector);
      if (ExportResult r = read_sectors(sector, whole, out.data()); !r) return r;
      out = out.subspan(size_t{whole} * kSector);
      offset += uint64_t{whole} * kSector;
      continue;
    }
    const size_t n = std::min<size_t>(kSector - at, out.size());
    if (ExportResult r = read_sectors(sector, 1, buffer.data()); !r) return r;
    std::memcpy(out.data(), buffer.data() + at, n);
    out = out.subspan(n);
    offset += n;
  }
  return {};
}

ExportResult DiskExport::write(uint64_t offset, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const auto sector = static_cast<uint32_t>(offset / kSector);
    const auto at = static_cast<uint32_t>(offset % kSector);
    if (at == 0 && data.size() >= kSector) {
      const auto whole = static_cast<uint32_t>(data.size() / kSector);
      if (ExportResult r = write_sectors(sector, whole, data.data()); !r) return r;
      data = data.subspan(size_t{whole} * kSector);
      offset += uint64_t{whole} * kSector;
      continue;
    }
    const size_t n = std::min<size_t>(kSector - at, data.size());
    if (ExportResult r = merge_sector(sector, at, data.first(n)); !r) return r;
    data = data.subspan(n);
    offset += n;
  }
  return {};
}

bool DiskExport::flush() { return stdfile_flush_all(); }
