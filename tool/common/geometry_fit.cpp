/*
 * Turns a byte count into a drive geometry and words the warning when source and geometry differ
 * in size. One derivation rounds up to whole cylinders of a fixed shape; the other searches for a
 * shape dividing the sector count exactly. Both refuse results above kMostSectors, so the casts of
 * cylinder counts to 32 bits lose nothing.
 */
#include "common/geometry_fit.h"

namespace {

// The format counts sectors in 32 bits, with room for the last block.
constexpr uint64_t kMostSectors = UINT32_MAX - 2047;

}  // namespace

std::optional<DriveGeometry> derive_geometry(uint64_t bytes) {
  if (bytes == 0) return std::nullopt;
  const uint64_t sectors = (bytes + 511) / 512;
  // 1032192 sectors still get 16 heads; one more gives 255 heads and, rounded up, 65 cylinders of
  // 16065 sectors.
  const uint32_t heads = sectors <= uint64_t{1024} * 16 * 63 ? 16 : 255;
  const uint32_t per_track = 63;
  const uint64_t cylinders = (sectors + uint64_t{heads} * per_track - 1) / (uint64_t{heads} * per_track);
  // Tests the rounded-up total, so a size just under the limit is refused when its last cylinder
  // would cross it.
  if (cylinders * heads * per_track > kMostSectors) return std::nullopt;
  return DriveGeometry{static_cast<uint32_t>(cylinders), heads, per_track};
}

uint64_t largest_derived_bytes() {
  constexpr uint64_t per_cylinder = uint64_t{255} * 63;
  // Dividing first drops the partial cylinder: 267349 whole ones fit.
  return kMostSectors / per_cylinder * per_cylinder * 512;
}

namespace {

// The geometry of `sectors` with the most sectors per cylinder, at most
// `max_heads` heads and 63 sectors per track; more sectors per track first
// among equals.
std::optional<DriveGeometry> exact_within(uint64_t sectors, uint32_t max_heads) {
  std::optional<DriveGeometry> best;
  for (uint32_t per_track = 63; per_track >= 1; --per_track) {
    for (uint32_t heads = max_heads; heads >= 1; --heads) {
      const uint64_t per_cylinder = uint64_t{heads} * per_track;
      if (sectors % per_cylinder != 0) continue;
      // Strictly greater, so on a tie the longer track, tried earlier, stays.
      if (!best || per_cylinder > uint64_t{best->heads} * best->sectors)
        best = DriveGeometry{static_cast<uint32_t>(sectors / per_cylinder), heads, per_track};
      break;  // fewer heads on this track length hold fewer sectors
    }
  }
  return best;
}

}  // namespace

std::optional<DriveGeometry> derive_exact_geometry(uint64_t bytes) {
  if (bytes == 0 || bytes % 512 != 0) return std::nullopt;
  const uint64_t sectors = bytes / 512;
  if (sectors > kMostSectors) return std::nullopt;
  // 1 head of 1 sector always divides: there is always a 16-head answer.
  std::optional<DriveGeometry> g = exact_within(sectors, 16);
  // For 67 sectors the 16-head search finds only 1 x 1, while the wide one finds 67 heads x 1
  // sector and wins; a tie keeps the 16-head answer.
  if (sectors > uint64_t{1024} * 16 * 63 || g->heads * g->sectors < 63) {
    const std::optional<DriveGeometry> wide = exact_within(sectors, 255);
    if (uint64_t{wide->heads} * wide->sectors > uint64_t{g->heads} * g->sectors) g = wide;
  }
  return g;
}

SourceFit source_fit(uint64_t source_bytes, uint64_t geometry_bytes) {
  if (source_bytes > geometry_bytes) return SourceFit::longer;
  if (source_bytes < geometry_bytes) return SourceFit::shorter;
  return SourceFit::exact;
}

std::string fit_warning(const std::string &source, uint64_t source_bytes,
                        const DriveGeometry &geometry, uint32_t block_size) {
  const uint64_t geometry_bytes = geometry.bytes();
  const std::string holds = source + " holds " + std::to_string(source_bytes) +
                            " bytes from the offset on, the geometry " +
                            std::to_string(geometry.cylinders) + "," + std::to_string(geometry.heads) +
                            "," + std::to_string(geometry.sectors) + " " +
                            std::to_string(geometry_bytes) + " bytes";
  switch (source_fit(source_bytes, geometry_bytes)) {
    case SourceFit::exact: return {};
    case SourceFit::longer:
      return holds + ": the last " + std::to_string(source_bytes - geometry_bytes) +
             " bytes are left out";
    case SourceFit::shorter: {
      const uint64_t block_bytes = uint64_t{block_size} * 512;
      // Both counts round up, so a partly filled block counts as read. With 8-sector blocks, a
      // 63-sector geometry has 8 blocks; 10000 source bytes reach 3, leaving 3 to 7 absent.
      // `block_size` must not be 0.
      const uint64_t total = (geometry_bytes / 512 + block_size - 1) / block_size;
      const uint64_t read = (source_bytes + block_bytes - 1) / block_bytes;
      if (read >= total) return holds + ": the rest of the disk reads as zeros";
      return holds + ": blocks " + std::to_string(read) + " to " + std::to_string(total - 1) +
             " will be absent (an absent tail)";
    }
  }
  return {};
}
