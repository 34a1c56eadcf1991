#include "chain.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "library_failure.h"
#include "posix_file.h"

namespace pydiskimage {

namespace {

constexpr uint64_t kSector = DISKIMAGE_SECTOR_SIZE;
// Sectors handed to the library in one call: bounded so that the count fits
// its 32-bit argument and a huge transfer is cut into moderate pieces.
constexpr uint64_t kSectorsPerCall = 4096;
// Sector numbers are 32-bit in the library.
constexpr uint64_t kSectorLimit = uint64_t{1} << 32;

uint64_t geometry_bytes(const diskimage_header &h) {
  return uint64_t{h.cylinders} * h.heads * h.sectors * kSector;
}

// Cuts the byte range [offset, offset + length) into a partial sector at
// either end and one run of whole sectors between them, and calls
// visit(first sector, byte skip into it, bytes, bytes already visited) for
// each piece in order.
template <typename Visit>
void for_each_span(uint64_t offset, std::size_t length, Visit &&visit) {
  std::size_t at = 0;
  while (at < length) {
    const uint64_t sector = offset / kSector;
    const std::size_t skip = offset % kSector;
    const std::size_t left = length - at;
    const std::size_t done = skip != 0 || left < kSector ? std::min<std::size_t>(kSector - skip, left)
                                                         : left / kSector * kSector;
    visit(sector, skip, done, at);
    offset += done;
    at += done;
  }
}

}  // namespace

Chain::Chain(const std::vector<std::string> &names, bool writable, LinkPolicy policy)
    : names_(names), writable_(writable) {
  if (names_.empty()) throw std::invalid_argument("an image path is needed");
  handles_.assign(names_.size(), nullptr);
  link_ok_.assign(names_.size(), 1);
  // The farthest parent first, so that every image opens against its
  // already-open parent and the library checks each link's digest.
  for (std::size_t i = names_.size(); i-- > 0;) {
    const bool rw = writable_ && i == 0;
    diskimage_handle *parent = i + 1 < names_.size() ? handles_[i + 1] : nullptr;
    clear_open_failure();
    diskimage_handle *h = diskimage_open(names_[i].c_str(), rw ? 1 : 0, parent);
    int code = h == nullptr ? diskimage_last_error() : DISKIMAGE_ERR_NONE;
    if (h == nullptr && code == DISKIMAGE_ERR_WRONG_PARENT && policy == LinkPolicy::report) {
      link_ok_[i] = 0;
      h = diskimage_open(names_[i].c_str(), rw ? 1 : 0, nullptr);
      code = h == nullptr ? diskimage_last_error() : DISKIMAGE_ERR_NONE;
    }
    if (h == nullptr) {
      close_handles();
      const bool two = code == DISKIMAGE_ERR_WRONG_PARENT && i + 1 < names_.size();
      throw_failure(code, "cannot open", names_[i], two ? names_[i + 1] : std::string());
    }
    handles_[i] = h;
  }
  size_ = geometry_bytes(*diskimage_get_header(handles_[0]));
}

Chain::~Chain() { close(); }

void Chain::close_handles() {
  // handles_[0] is the child of everything after it: close it first.
  for (diskimage_handle *&h : handles_) {
    if (h != nullptr) diskimage_close(h);
    h = nullptr;
  }
}

void Chain::close() {
  std::unique_lock users(users_);
  if (closed_) return;
  closed_ = true;
  close_handles();
}

void Chain::flush() {
  std::shared_lock users(users_);
  require_open();
  std::lock_guard<std::mutex> writer(writer_);
  if (const diskimage_error rc = diskimage_flush(handles_[0]); rc != DISKIMAGE_ERR_NONE)
    throw_failure(rc, "cannot flush", names_[0]);
}

bool Chain::closed() const {
  std::shared_lock users(users_);
  return closed_;
}

void Chain::require_open() const {
  if (closed_) throw pybind11::value_error("I/O operation on a closed image");
}

diskimage_header Chain::header(std::size_t level) const {
  std::shared_lock users(users_);
  require_open();
  return *diskimage_get_header(handles_.at(level));
}

// Moves `count` sectors from `first` through `call` (diskimage_read or
// diskimage_write) in pieces the library's 32-bit arguments hold; throws,
// naming the first sector not moved, on a short count.
template <typename Byte, typename Call>
void Chain::transfer_sectors(const char *verb, uint64_t first, uint64_t count, Byte *bytes,
                             Call &&call) const {
  while (count > 0) {
    const uint64_t n = std::min(count, kSectorsPerCall);
    if (first + n > kSectorLimit)
      throw_failure(DISKIMAGE_ERR_SECTOR_BEYOND_END,
                    std::string("cannot ") + verb + " sector " + std::to_string(first) + " of", names_[0]);
    const uint32_t moved = call(handles_[0], static_cast<uint32_t>(first), static_cast<uint32_t>(n), bytes);
    if (moved != n)
      throw_failure(diskimage_last_error(),
                    std::string("cannot ") + verb + " sector " + std::to_string(first + moved) + " of", names_[0]);
    first += n;
    count -= n;
    bytes += n * kSector;
  }
}

void Chain::read_sectors(uint64_t first, uint64_t count, uint8_t *out) const {
  transfer_sectors("read", first, count, out, diskimage_read);
}

void Chain::write_sectors(uint64_t first, uint64_t count, const uint8_t *in) {
  transfer_sectors("write", first, count, in, diskimage_write);
}

void Chain::read(uint64_t offset, uint8_t *out, std::size_t length) const {
  std::shared_lock users(users_);
  require_open();
  for_each_span(offset, length, [&](uint64_t sector, std::size_t skip, std::size_t done, std::size_t at) {
    if (skip != 0 || done < kSector) {
      uint8_t buffer[kSector];
      read_sectors(sector, 1, buffer);
      std::memcpy(out + at, buffer + skip, done);
    } else {
      read_sectors(sector, done / kSector, out + at);
    }
  });
}

void Chain::write(uint64_t offset, const uint8_t *in, std::size_t length) {
  std::lock_guard writer(writer_);
  std::shared_lock users(users_);
  require_open();
  for_each_span(offset, length, [&](uint64_t sector, std::size_t skip, std::size_t done, std::size_t at) {
    if (skip != 0 || done < kSector) {
      // A partial sector: the rest of it keeps what the disk holds.
      uint8_t buffer[kSector];
      read_sectors(sector, 1, buffer);
      std::memcpy(buffer + skip, in + at, done);
      write_sectors(sector, 1, buffer);
    } else {
      write_sectors(sector, done / kSector, in + at);
    }
  });
}

Piece Chain::piece_at(uint64_t start) const {
  std::shared_lock users(users_);
  require_open();
  const uint64_t sector = start / kSector;
  uint64_t end = (size_ + kSector - 1) / kSector;
  Piece piece;
  piece.start = start;
  for (std::size_t level = 0; level < handles_.size(); ++level) {
    const diskimage_header &h = *diskimage_get_header(handles_[level]);
    const uint64_t block = sector / h.block_size;
    if (block >= h.total_blocks) continue;  // beyond this image: not in it
    end = std::min(end, (block + 1) * h.block_size);
    uint64_t offset = 0;
    uint32_t length = 0;
    if (diskimage_get_block_entry(handles_[level], static_cast<uint32_t>(block), &offset, &length) ==
            DISKIMAGE_ERR_NONE &&
        length != 0) {
      piece.level = static_cast<int>(level);
      piece.block = static_cast<uint32_t>(block);
      piece.stored_offset = offset;
      piece.stored_length = length;
      break;
    }
    // A broken link: blocks this image lacks cannot come from farther up.
    if (link_ok_[level] == 0) break;
  }
  piece.length = std::min(end * kSector, size_) - start;
  return piece;
}

bool Chain::block_is_zero(std::size_t level, uint32_t block) const {
  std::shared_lock users(users_);
  require_open();
  diskimage_handle *h = handles_.at(level);
  const uint32_t bs = diskimage_get_header(h)->block_size;
  std::vector<uint8_t> data(static_cast<std::size_t>(bs) * kSector);
  if (diskimage_read(h, block * bs, bs, data.data()) != bs) return false;
  return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace pydiskimage
