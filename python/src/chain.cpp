#include "chain.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "library_failure.h"

namespace pydiskimage {

namespace {

constexpr uint64_t kSector = DISKIMAGE_SECTOR_SIZE;

// Throws for a transfer that stopped short at byte `at` of the disk, naming
// the sector it stopped in.
[[noreturn]] void throw_short(const char *verb, uint64_t at, const std::string &name) {
  throw_failure(diskimage_last_error(),
                std::string("cannot ") + verb + " sector " + std::to_string(at / kSector) + " of", name);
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
  size_ = diskimage_disk_size(handles_[0]);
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

void Chain::read(uint64_t offset, uint8_t *out, std::size_t length) const {
  std::shared_lock users(users_);
  require_open();
  if (length == 0) return;
  const uint64_t done = diskimage_pread(handles_[0], out, length, offset);
  if (done != length) throw_short("read", offset + done, names_[0]);
}

void Chain::write(uint64_t offset, const uint8_t *in, std::size_t length) {
  std::shared_lock users(users_);
  require_open();
  if (length == 0) return;
  const uint64_t done = diskimage_pwrite(handles_[0], in, length, offset);
  if (done != length) throw_short("write", offset + done, names_[0]);
}

// The piece ends where any image of the chain starts a block: up to there
// every image keeps one block, so the library's block status (which says
// which image holds it, and describes a chain cut at a broken link as far
// as it reaches) answers with one run for it.
Piece Chain::piece_at(uint64_t start) const {
  std::shared_lock users(users_);
  require_open();
  const uint64_t sector = start / kSector;
  uint64_t end = (size_ + kSector - 1) / kSector;
  for (diskimage_handle *h = handles_[0]; h != nullptr; h = diskimage_get_parent(h)) {
    const diskimage_header &header = *diskimage_get_header(h);
    const uint64_t block = sector / header.block_size;
    if (block < header.total_blocks) end = std::min(end, (block + 1) * header.block_size);
  }
  diskimage_extent run{};
  if (diskimage_block_status(handles_[0], start, std::min(end * kSector, size_) - start,
                             DISKIMAGE_STATUS_MAP_ONLY, &run, 1) != 1)
    throw_failure(diskimage_last_error(), "cannot map sector " + std::to_string(sector) + " of", names_[0]);
  Piece piece;
  piece.start = start;
  piece.length = run.length;
  if (run.image >= 0) {
    diskimage_handle *h = handles_.at(static_cast<std::size_t>(run.image));
    piece.level = run.image;
    piece.block = static_cast<uint32_t>(sector / diskimage_get_header(h)->block_size);
    diskimage_get_block_entry(h, piece.block, &piece.stored_offset, &piece.stored_length);
  }
  return piece;
}

BlockState Chain::block_state(std::size_t level, uint32_t block) const {
  std::shared_lock users(users_);
  require_open();
  diskimage_handle *h = handles_.at(level);
  const uint32_t bs = diskimage_get_header(h)->block_size;
  uint64_t offset = 0;
  uint32_t length = 0;
  if (diskimage_get_block_entry(h, block, &offset, &length) != DISKIMAGE_ERR_NONE || length == 0)
    return BlockState::absent;
  const uint64_t block_bytes = uint64_t{bs} * kSector;
  if (diskimage_stored_is_raw(bs, length) == 0) {
    // A deflated form: the library tells the all-zero block's form.
    diskimage_extent extent{};
    if (diskimage_block_status(h, block * block_bytes, block_bytes, 0, &extent, 1) == 1 && extent.image == 0)
      return (extent.flags & DISKIMAGE_EXTENT_ZERO) != 0 ? BlockState::zero : BlockState::compressed;
  }
  // A raw block (or one past the geometry) is zero when its data is.
  std::vector<uint8_t> data(block_bytes);
  const bool zero = diskimage_read(h, block * bs, bs, data.data()) == bs &&
                    std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
  if (zero) return BlockState::zero;
  return diskimage_stored_is_raw(bs, length) != 0 ? BlockState::raw : BlockState::compressed;
}

}  // namespace pydiskimage
