#include "disk_export.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "chain_holder.h"
#include "common/stdfile.h"

namespace dsktool::serve {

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

// Bounds on the work of one call, so that no request holds the library for
// long: runs looked at by allocation() and reads_as_zeroes(), bytes read by
// cache(), stored forms remembered.
constexpr size_t kMaxRunsPerCall = 1u << 20;
constexpr uint64_t kMaxCacheBytes = 64u << 20;
constexpr size_t kMaxZeroForms = 1u << 16;
// Distinct stored forms of the zero block remembered per image (one codec
// and level make one; an image written by several tools may hold a few).
constexpr size_t kMaxKnownZeroForms = 4;
// Stored bytes read at once by a call that compares many short forms.
constexpr size_t kFormWindowBytes = 64u << 10;

// A stored form much shorter than its block: the zero block's form is a few
// bytes per kilobyte of zeros.
bool short_form(uint32_t length, uint32_t block_bytes) {
  return uint64_t{length} * 32 <= block_bytes;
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

}  // namespace

DiskExport::DiskExport(diskimage_handle *image, bool writable,
                       const std::vector<std::string> &files)
    : image_(image), writable_(writable), size_(export_sectors(image) * kSector) {
  // Read-only descriptors of the chain's files, for comparing stored forms;
  // they take no image lock (the chain's own opens hold those).
  for (const std::string &name : files) files_.emplace_back(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (const diskimage_header *h = diskimage_get_header(image); h != nullptr)
    block_bytes_ = h->block_size * kSector;
  for (diskimage_handle *h = image; h != nullptr; h = diskimage_get_parent(h))
    chain_.push_back(h);
  known_zero_forms_.resize(chain_.size());
  complete_ = dsktool::chain_is_complete(image);
  zero_block_.assign(block_bytes_, 0);
}

DiskExport::Run DiskExport::run_at(uint64_t sector, bool tell_zero, FormWindow *window) {
  Run run;
  run.end = std::numeric_limits<uint64_t>::max();
  for (size_t level = 0; level < chain_.size(); ++level) {
    diskimage_handle *h = chain_[level];
    const diskimage_header *header = diskimage_get_header(h);
    if (header == nullptr || header->block_size == 0) {
      run.end = sector + 1;
      return run;
    }
    const uint64_t block = sector / header->block_size;
    run.end = std::min(run.end, (block + 1) * header->block_size);
    if (block >= header->total_blocks) continue;
    uint64_t offset = 0;
    uint32_t length = 0;
    if (diskimage_get_block_entry(h, static_cast<uint32_t>(block), &offset, &length) !=
        DISKIMAGE_ERR_NONE) {
      run.end = sector + 1;  // unknown: reported as plain data
      return run;
    }
    if (offset != 0 || length != 0) {
      run.zero =
          tell_zero && stored_as_zeroes(level, static_cast<uint32_t>(block), offset, length, window);
      return run;
    }
  }
  run.hole = complete_;
  run.zero = complete_;
  return run;
}

// A short stored form is compared byte for byte with the zero block's forms
// already seen in that image, read straight from its file; one not seen yet
// is decoded once through the library (and remembered by place).
std::span<const uint8_t> DiskExport::stored_bytes(size_t level, uint64_t offset, uint32_t length,
                                                  FormWindow *window, std::vector<uint8_t> &own) {
  if (level >= files_.size() || !files_[level].valid()) return {};
  const int fd = files_[level].get();
  if (window == nullptr) {
    own.resize(length);
    if (::pread(fd, own.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) return {};
    return own;
  }
  const bool inside = window->level == level && offset >= window->start &&
                      offset - window->start + length <= window->bytes.size();
  if (!inside) {
    window->level = level;
    window->start = offset;
    window->bytes.resize(std::max<size_t>(kFormWindowBytes, length));
    const ssize_t n = ::pread(fd, window->bytes.data(), window->bytes.size(), static_cast<off_t>(offset));
    window->bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (window->bytes.size() < length) {
      window->level = SIZE_MAX;
      return {};
    }
  }
  return {window->bytes.data() + (offset - window->start), length};
}

bool DiskExport::stored_as_zeroes(size_t level, uint32_t block, uint64_t offset,
                                  uint32_t length, FormWindow *window) {
  diskimage_handle *image = chain_[level];
  const diskimage_header *header = diskimage_get_header(image);
  const uint32_t bytes = header->block_size * kSector;
  if (header->compression != DISKIMAGE_COMPRESSION_ZLIB || !short_form(length, bytes))
    return false;
  std::vector<uint8_t> own;
  const std::span<const uint8_t> stored = stored_bytes(level, offset, length, window, own);
  const auto key = std::make_tuple(image, offset, length);
  {
    const std::lock_guard<std::mutex> lock(zero_forms_mutex_);
    if (!stored.empty())
      for (const auto &form : known_zero_forms_[level])
        if (std::ranges::equal(form, stored)) return true;
    if (const auto found = zero_forms_.find(key); found != zero_forms_.end())
      return found->second;
  }
  std::vector<uint8_t> data(bytes);
  const uint32_t first = block * header->block_size;
  const bool zero =
      diskimage_read(image, first, header->block_size, data.data()) == header->block_size &&
      std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
  const std::lock_guard<std::mutex> lock(zero_forms_mutex_);
  if (zero && !stored.empty() && known_zero_forms_[level].size() < kMaxKnownZeroForms)
    known_zero_forms_[level].emplace_back(stored.begin(), stored.end());
  if (zero_forms_.size() >= kMaxZeroForms) zero_forms_.clear();
  zero_forms_.emplace(key, zero);
  return zero;
}

// The block maps say where the holes are: they are filled with zeros, and
// every stored stretch between them is read with one library call.
ExportResult DiskExport::read_sectors(uint32_t first, uint32_t count, uint8_t *out,
                                      std::vector<Extent> *holes) {
  const uint64_t end = uint64_t{first} + count;
  uint64_t sector = first;
  uint64_t stored_from = first;  // start of the stored stretch not yet read
  const auto read_stored = [&](uint64_t until) -> ExportResult {
    while (stored_from < until) {
      const auto n = static_cast<uint32_t>(until - stored_from);
      uint8_t *to = out + size_t(stored_from - first) * kSector;
      const uint32_t done = diskimage_read(image_, static_cast<uint32_t>(stored_from), n, to);
      if (done != n)
        return {diskimage_last_error(), static_cast<uint32_t>(stored_from + done)};
      stored_from = until;
    }
    return {};
  };
  while (sector < end) {
    const Run run = run_at(sector, false);
    const uint64_t run_end = std::min(run.end, end);
    if (run.hole) {
      if (ExportResult r = read_stored(sector); !r) return r;
      std::memset(out + size_t(sector - first) * kSector, 0, size_t(run_end - sector) * kSector);
      if (holes != nullptr)
        add_extent(*holes, sector * kSector, (run_end - sector) * kSector, true, true);
      stored_from = run_end;
    }
    sector = run_end;
  }
  return read_stored(end);
}

ExportResult DiskExport::write_sectors(uint32_t first, uint32_t count, const uint8_t *data) {
  const uint32_t done = diskimage_write(image_, first, count, data);
  if (done == count) return {};
  return {diskimage_last_error(), first + done};
}

// Writes `part` at byte `at` of `sector`, keeping the sector's other bytes.
ExportResult DiskExport::merge_sector(uint32_t sector, uint32_t at,
                                      std::span<const uint8_t> part) {
  // One merge at a time: two writes to different bytes of one sector must
  // both land, so neither may read the sector before the other has
  // written it.
  const std::lock_guard<std::mutex> lock(partial_sectors_);
  std::array<uint8_t, kSector> buffer{};
  if (ExportResult r = read_sectors(sector, 1, buffer.data(), nullptr); !r) return r;
  std::memcpy(buffer.data() + at, part.data(), part.size());
  return write_sectors(sector, 1, buffer.data());
}

ExportResult DiskExport::read(uint64_t offset, std::span<uint8_t> out,
                              std::vector<Extent> *holes) {
  std::array<uint8_t, kSector> buffer{};
  while (!out.empty()) {
    const auto sector = static_cast<uint32_t>(offset / kSector);
    const auto at = static_cast<uint32_t>(offset % kSector);
    if (at == 0 && out.size() >= kSector) {
      const auto whole = static_cast<uint32_t>(out.size() / kSector);
      if (ExportResult r = read_sectors(sector, whole, out.data(), holes); !r) return r;
      out = out.subspan(size_t{whole} * kSector);
      offset += uint64_t{whole} * kSector;
      continue;
    }
    const size_t n = std::min<size_t>(kSector - at, out.size());
    std::vector<Extent> hole;
    if (ExportResult r = read_sectors(sector, 1, buffer.data(), &hole); !r) return r;
    std::memcpy(out.data(), buffer.data() + at, n);
    if (holes != nullptr && !hole.empty()) add_extent(*holes, offset, n, true, true);
    out = out.subspan(n);
    offset += n;
  }
  return {};
}

ExportResult DiskExport::write_bytes(uint64_t offset, std::span<const uint8_t> data) {
  {
    const std::lock_guard<std::mutex> lock(zero_forms_mutex_);
    zero_forms_.clear();
  }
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

ExportResult DiskExport::write(uint64_t offset, std::span<const uint8_t> data) {
  return write_bytes(offset, data);
}

ExportResult DiskExport::write_zeroes(uint64_t offset, uint64_t length) {
  const uint64_t end = offset + length;
  while (offset < end) {
    // One of the image's blocks at a time: each is skipped when it reads
    // as zeros already.
    const uint64_t block_end = (offset / block_bytes_ + 1) * block_bytes_;
    const uint64_t piece_end = std::min(end, block_end);
    const Run run = run_at(offset / kSector, true);
    if (!(run.zero && run.end * kSector >= piece_end)) {
      const auto n = static_cast<size_t>(piece_end - offset);
      if (ExportResult r = write_bytes(offset, {zero_block_.data(), n}); !r) return r;
    }
    offset = piece_end;
  }
  return {};
}

bool DiskExport::reads_as_zeroes(uint64_t offset, uint64_t length) {
  const uint64_t end = offset + length;
  FormWindow window;
  for (size_t runs = 0; offset < end; ++runs) {
    if (runs == kMaxRunsPerCall) return false;
    const Run run = run_at(offset / kSector, true, &window);
    if (!run.zero) return false;
    offset = std::min(run.end * kSector, end);
  }
  return true;
}

std::vector<Extent> DiskExport::allocation(uint64_t offset, uint64_t length,
                                           size_t max_extents) {
  std::vector<Extent> runs;
  const uint64_t end = offset + length;
  FormWindow window;
  for (size_t looked = 0; offset < end && looked < kMaxRunsPerCall; ++looked) {
    const Run run = run_at(offset / kSector, true, &window);
    const uint64_t run_end = std::min(run.end * kSector, end);
    const bool joins = !runs.empty() && runs.back().hole == run.hole && runs.back().zero == run.zero;
    if (!joins && runs.size() == max_extents) break;
    add_extent(runs, offset, run_end - offset, run.hole, run.zero);
    offset = run_end;
  }
  return runs;
}

std::vector<Extent> DiskExport::holes(uint64_t offset, uint64_t length) {
  std::vector<Extent> runs;
  const uint64_t end = offset + length;
  while (offset < end) {
    const Run run = run_at(offset / kSector, false);
    const uint64_t run_end = std::min(run.end * kSector, end);
    if (run.hole) add_extent(runs, offset, run_end - offset, true, true);
    offset = run_end;
  }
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
