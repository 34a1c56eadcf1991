#include "disk_export.h"

#include <algorithm>

namespace dsktool::serve {

namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;
// Bounds on the work of one call, so that no request holds the library for
// long: status calls made by allocation() and reads_as_zeroes(), bytes read
// by cache().
constexpr size_t kMaxStatusCalls = 256;
constexpr uint64_t kMaxCacheBytes = 64u << 20;
// Runs asked of the library at once.
constexpr uint32_t kRunsPerCall = 1024;

// The outcome of a library transfer of `count` bytes at `offset` that did
// `done` of them.
ExportResult transfer_result(uint64_t offset, uint64_t count, uint64_t done) {
  if (done == count) return {};
  return {diskimage_last_error(), static_cast<uint32_t>((offset + done) / kSector)};
}

void add_extent(std::vector<Extent> &runs, uint64_t offset, uint64_t length, bool hole,
                bool zero) {
  if (!runs.empty()) {
    Extent &last = runs.back();
    if (last.offset + last.length == offset && last.hole == hole && last.zero == zero) {
      last.length += length;
      return;
    }
  }
  runs.push_back({offset, length, hole, zero});
}

// The library's runs from `offset` on, at most `length` bytes, handed to
// `take` one by one until it returns false; `options` as for
// diskimage_block_status().  False when the library failed or bounded its
// work before the range was covered.
template <typename Take>
bool walk_status(diskimage_handle *image, uint64_t offset, uint64_t length, uint32_t options,
                 Take take) {
  std::vector<diskimage_extent> runs(kRunsPerCall);
  const uint64_t end = offset + length;
  for (size_t calls = 0; offset < end; ++calls) {
    if (calls == kMaxStatusCalls) return false;
    const uint32_t n =
        diskimage_block_status(image, offset, end - offset, options, runs.data(), kRunsPerCall);
    if (n == 0) return false;
    for (uint32_t k = 0; k < n; ++k) {
      if (!take(runs[k])) return true;
      offset = runs[k].offset + runs[k].length;
    }
  }
  return true;
}

}  // namespace

DiskExport::DiskExport(diskimage_handle *image, bool writable)
    : image_(image), writable_(writable), size_(diskimage_disk_size(image)) {
  if (const diskimage_header *h = diskimage_get_header(image); h != nullptr)
    block_bytes_ = h->block_size * kSector;
}

ExportResult DiskExport::read(uint64_t offset, std::span<uint8_t> out) {
  if (out.empty()) return {};
  return transfer_result(offset, out.size(), diskimage_pread(image_, out.data(), out.size(), offset));
}

ExportResult DiskExport::read_with_holes(uint64_t offset, std::span<uint8_t> out,
                                         std::vector<Extent> &holes) {
  if (out.empty()) return {};
  // Room for a run per sector touched: every hole is reported apart.
  std::vector<diskimage_extent> runs(out.size() / kSector + 2);
  uint32_t count = 0;
  const uint64_t done = diskimage_pread_status(image_, out.data(), out.size(), offset, runs.data(),
                                               static_cast<uint32_t>(runs.size()), &count);
  if (const ExportResult r = transfer_result(offset, out.size(), done); !r) return r;
  for (uint32_t k = 0; k < count; ++k)
    if ((runs[k].flags & DISKIMAGE_EXTENT_HOLE) != 0)
      add_extent(holes, runs[k].offset, runs[k].length, true, true);
  return {};
}

ExportResult DiskExport::write(uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return {};
  return transfer_result(offset, data.size(),
                         diskimage_pwrite(image_, data.data(), data.size(), offset));
}

ExportResult DiskExport::write_zeroes(uint64_t offset, uint64_t length, bool may_punch) {
  const uint32_t flags = may_punch ? DISKIMAGE_ZERO_PUNCH : 0;
  return transfer_result(offset, length, diskimage_pwrite_zeroes(image_, length, offset, flags));
}

bool DiskExport::reads_as_zeroes(uint64_t offset, uint64_t length) {
  bool zero = true;
  const bool covered = walk_status(image_, offset, length, 0, [&](const diskimage_extent &run) {
    zero = (run.flags & DISKIMAGE_EXTENT_ZERO) != 0;
    return zero;
  });
  return covered && zero;
}

std::vector<Extent> DiskExport::allocation(uint64_t offset, uint64_t length,
                                           size_t max_extents) {
  std::vector<Extent> runs;
  if (max_extents == 0) return runs;
  walk_status(image_, offset, length, 0, [&](const diskimage_extent &run) {
    const bool hole = (run.flags & DISKIMAGE_EXTENT_HOLE) != 0;
    const bool zero = (run.flags & DISKIMAGE_EXTENT_ZERO) != 0;
    const bool joins = !runs.empty() && runs.back().hole == hole && runs.back().zero == zero;
    if (!joins && runs.size() == max_extents) return false;
    add_extent(runs, run.offset, run.length, hole, zero);
    return true;
  });
  return runs;
}

ExportResult DiskExport::cache(uint64_t offset, uint64_t length) {
  std::vector<uint8_t> scratch(std::min<uint64_t>(length, 1u << 20));
  const uint64_t end = offset + std::min(length, kMaxCacheBytes);
  while (offset < end) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(end - offset, scratch.size()));
    if (ExportResult r = read(offset, {scratch.data(), n}); !r) return r;
    offset += n;
  }
  return {};
}

bool DiskExport::flush() { return !writable_ || diskimage_flush(image_) == DISKIMAGE_ERR_NONE; }

}  // namespace dsktool::serve
