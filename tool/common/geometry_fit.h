// How a raw source fits a drive geometry: a geometry chosen from the
// source's size when none is given, and the words for a source longer or
// shorter than the geometry.  Shared by dskpak and dsktool pack.
#ifndef TOOL_COMMON_GEOMETRY_FIT_H
#define TOOL_COMMON_GEOMETRY_FIT_H

#include <cstdint>
#include <optional>
#include <string>

struct DriveGeometry {
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
  uint64_t bytes() const { return uint64_t{cylinders} * heads * sectors * 512; }
};

// A standard translation covering `bytes`: 16 heads x 63 sectors per track
// up to 1024 such cylinders (504 MiB), 255 x 63 beyond, with enough
// cylinders to cover every byte.  Nothing for an empty source or one too
// large for 32-bit sector numbers.
std::optional<DriveGeometry> derive_geometry(uint64_t bytes);

// The largest size derive_geometry() takes.
uint64_t largest_derived_bytes();

// A geometry of exactly `bytes`, as close to the standard translation as
// the sector count allows: the most sectors per cylinder with at most 63
// sectors per track and 16 heads (255 heads when no 16-head geometry fits,
// or beyond 504 MiB).  Nothing when `bytes` is not a whole number of
// sectors, is 0, or is too large for 32-bit sector numbers.
std::optional<DriveGeometry> derive_exact_geometry(uint64_t bytes);

// How `source_bytes` (the source from its offset on) compares with the
// geometry.
enum class SourceFit { exact, longer, shorter };
SourceFit source_fit(uint64_t source_bytes, uint64_t geometry_bytes);

// The warning for a source that does not fit, naming `source`: what is
// left out, or which blocks will be absent.  Empty for an exact fit.
std::string fit_warning(const std::string &source, uint64_t source_bytes,
                        const DriveGeometry &geometry, uint32_t block_size);

#endif
