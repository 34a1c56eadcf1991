// An open image with its parent chain, addressed in bytes through the
// library's disk view (diskimage_pread, diskimage_pwrite), which merges
// partial sectors itself.
#ifndef DISKIMAGE_PYTHON_CHAIN_H
#define DISKIMAGE_PYTHON_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "diskimage/diskimage.h"

namespace pydiskimage {

// How a parent that is not the image's parent is treated at open.
enum class LinkPolicy {
  strict,  // the open fails with DISKIMAGE_ERR_WRONG_PARENT
  report,  // the child is opened without it and the link is marked broken
};

// Where one run of the disk's bytes comes from: a piece of the disk that
// lies inside one block of every image down to the one that holds it.
struct Piece {
  uint64_t start = 0;          // byte offset on the disk
  uint64_t length = 0;         // bytes
  int level = -1;              // the image that holds it (0 = the image), -1 none
  uint32_t block = 0;          // the block of that image
  uint64_t stored_offset = 0;  // its stored form in that image's file
  uint32_t stored_length = 0;
};

// How one block of one image is stored, as `dsktool map` names it.
enum class BlockState { absent, zero, raw, compressed };

class Chain {
 public:
  // `names[0]` is the image, then its parents from the nearest to the
  // farthest.  Only the image itself is opened writable when asked.
  // Throws LibraryFailure naming the file that would not open.
  Chain(const std::vector<std::string> &names, bool writable, LinkPolicy policy);
  ~Chain();
  Chain(const Chain &) = delete;
  Chain &operator=(const Chain &) = delete;

  // Closes every image, the child first.  Waits for transfers in progress.
  void close();
  bool closed() const;
  bool writable() const { return writable_; }

  std::size_t levels() const { return names_.size(); }
  const std::string &name(std::size_t level) const { return names_.at(level); }
  // A copy of the image's current header (flags change with the first write).
  diskimage_header header(std::size_t level) const;
  // False when the image at `level` was opened without the parent given
  // after it, because that parent's digest does not match.
  bool link_ok(std::size_t level) const { return link_ok_.at(level) != 0; }
  diskimage_handle *handle(std::size_t level) const { return handles_.at(level); }

  // The disk's bytes (diskimage_disk_size).
  uint64_t size() const { return size_; }

  // Transfers of `length` bytes at `offset`, which must lie inside size().
  void read(uint64_t offset, uint8_t *out, std::size_t length) const;
  void write(uint64_t offset, const uint8_t *in, std::size_t length);
  // Makes every write durable (diskimage_flush); nothing for a read-only
  // image.
  void flush();

  // The piece of the disk that starts at byte `start` (below size()).
  Piece piece_at(uint64_t start) const;
  // The state of block `block` of the image at `level`: a deflated form
  // is judged by diskimage_block_status(), a raw one by its data.
  BlockState block_state(std::size_t level, uint32_t block) const;

 private:
  void require_open() const;
  void close_handles();

  std::vector<std::string> names_;
  std::vector<diskimage_handle *> handles_;
  std::vector<char> link_ok_;
  bool writable_ = false;
  uint64_t size_ = 0;
  bool closed_ = false;
  // Transfers hold it shared; close() holds it exclusively.
  mutable std::shared_mutex users_;
};

}  // namespace pydiskimage

#endif
