/*
 * Turns the library's byte-based block status into runs of sectors and answers from them which
 * image holds a sector, or whether a whole range is absent. chain_runs() gathers the runs, and
 * find_holder() and held_by_none() judge by their depth. sector_is_hole() accepts a missing holder
 * only when the farthest image declares no parent. Nothing is kept between calls.
 */
#include "chain_holder.h"

#include <algorithm>

#include "digest/digest_check.h"

namespace dsktool {

namespace {

constexpr uint64_t kSector = DISKIMAGE_SECTOR_SIZE;
constexpr uint32_t kRunsPerCall = 1024;

void add_run(std::vector<ChainRun> &runs, const ChainRun &run) {
  // Touching runs of the same depth and form are joined, so a run split between two status calls
  // still comes out as one.
  if (!runs.empty() && runs.back().end == run.start && runs.back().depth == run.depth &&
      runs.back().deflated == run.deflated) {
    runs.back().end = run.end;
    return;
  }
  runs.push_back(run);
}

// The runs of one status call from sector `at` up to `end`, appended;
// false when the library answered nothing.
bool status_runs(diskimage_handle *top, uint64_t at, uint64_t end, uint32_t max,
                 std::vector<diskimage_extent> &buffer, std::vector<ChainRun> &runs) {
  const uint32_t n = diskimage_block_status(top, at * kSector, (end - at) * kSector,
                                            DISKIMAGE_STATUS_MAP_ONLY, buffer.data(), max);
  for (uint32_t k = 0; k < n; ++k) {
    const diskimage_extent &e = buffer[k];
    // Extents are in bytes, runs in sectors: with 512-byte sectors, offset 4096 and length 8192
    // become sectors 8 up to 24.
    add_run(runs, {e.offset / kSector, (e.offset + e.length) / kSector, e.image,
                   (e.flags & DISKIMAGE_EXTENT_DEFLATED) != 0});
  }
  return n > 0;
}

// A failed lookup, or an entry with offset and length both zero, counts as not held.
bool holds(diskimage_handle *image, uint32_t block, uint64_t &offset, uint32_t &length) {
  offset = 0;
  length = 0;
  return diskimage_get_block_entry(image, block, &offset, &length) == DISKIMAGE_ERR_NONE &&
         (offset != 0 || length != 0);
}

}  // namespace

// The library describes an incomplete chain as well: a run none of the
// open images holds comes as a hole (without the zero flag).
std::vector<ChainRun> chain_runs(diskimage_handle *top, uint64_t first, uint64_t end) {
  std::vector<ChainRun> runs;
  std::vector<diskimage_extent> buffer(kRunsPerCall);
  // Each pass resumes at the end of the last run, since one call yields at most kRunsPerCall
  // extents. A call without any ends the list early.
  for (uint64_t at = first; at < end && status_runs(top, at, end, kRunsPerCall, buffer, runs);)
    at = runs.back().end;
  return runs;
}

std::optional<ChainHolder> find_holder(diskimage_handle *top, uint32_t sector) {
  const std::vector<ChainRun> runs = chain_runs(top, sector, uint64_t{sector} + 1);
  if (runs.empty() || runs.front().depth < 0) return std::nullopt;
  diskimage_handle *h = top;
  for (int depth = 0; depth < runs.front().depth && h != nullptr; ++depth) h = diskimage_get_parent(h);
  const diskimage_header *header = diskimage_get_header(h);
  if (header == nullptr || header->block_size == 0) return std::nullopt;
  // The block number follows the holder's own block size: sector 100 is block 12 at 8 sectors per
  // block, but block 6 at 16.
  ChainHolder holder{h, static_cast<unsigned>(runs.front().depth), sector / header->block_size, 0, 0};
  if (!holds(h, holder.block, holder.offset, holder.length)) return std::nullopt;
  return holder;
}

bool held_by_none(diskimage_handle *top, uint64_t first, uint64_t count) {
  if (count == 0) return true;
  const std::vector<ChainRun> runs = chain_runs(top, first, first + count);
  // A list that stops short leaves sectors unknown, and unknown must not pass for absent.
  if (runs.empty() || runs.back().end < first + count) return false;
  return std::all_of(runs.begin(), runs.end(), [](const ChainRun &r) { return r.depth < 0; });
}

diskimage_handle *farthest_image(diskimage_handle *top) {
  diskimage_handle *h = top;
  while (h != nullptr) {
    diskimage_handle *parent = diskimage_get_parent(h);
    if (parent == nullptr) break;
    h = parent;
  }
  return h;
}

bool chain_is_complete(diskimage_handle *top) {
  const diskimage_header *header = diskimage_get_header(farthest_image(top));
  return header != nullptr && (header->flags & DISKIMAGE_FLAG_HAS_PARENT) == 0;
}

bool sector_is_hole(diskimage_handle *top, uint32_t sector) {
  return chain_is_complete(top) && !find_holder(top, sector);
}

uint32_t absent_tail_start(diskimage_handle *top) { return image_digest::absent_tail_start(top); }

}  // namespace dsktool
