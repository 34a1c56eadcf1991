/*
 * Gives the contents of one disk as a forward-only byte stream, whether it comes from an image
 * chain or a plain file. open() decides the kind once, and is_image() then steers each read_next()
 * call. Image reads copy out of decoded blocks delivered in order, keeping their place in block_
 * and used_; raw reads work from position_. open() must succeed before the first read.
 */
#include "disk_content.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_chain.h"
#include "error_text.h"
#include "image_stats.h"
#include "remote_names.h"

namespace dsktool {

namespace {

// A short or failed read counts as no signature, so a file smaller than the signature is taken as
// raw.
bool begins_with_signature(int fd) {
  char signature[DISKIMAGE_SIGNATURE_SIZE] = {};
  return ::pread(fd, signature, sizeof signature, 0) == static_cast<ssize_t>(sizeof signature) &&
         std::memcmp(signature, DISKIMAGE_SIGNATURE, sizeof signature) == 0;
}

}  // namespace

bool DiskContent::open(const std::string &name, const std::vector<std::string> &parents,
                       std::string_view parent_option, std::string &error) {
  name_ = name;
  // A URL is read through the library only: it must be an image.
  if (is_url(name)) {
    if (!open_complete_chain(chain_, name, parents, error, parent_option)) return false;
    bytes_ = geometry_sectors(chain_.header()) * DISKIMAGE_SECTOR_SIZE;
    return true;
  }
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    error = "cannot open " + name + ": " + open_errno_reason(errno);
    return false;
  }
  // Opening a directory read-only succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) {
    error = "cannot open " + name + ": " + std::string(directory_reason());
    return false;
  }
  if (begins_with_signature(fd.get())) {
    // The chain opens the file again by name; fd served only for the checks and closes on return.
    if (!open_complete_chain(chain_, name, parents, error, parent_option)) return false;
    bytes_ = geometry_sectors(chain_.header()) * DISKIMAGE_SECTOR_SIZE;
    return true;
  }
  if (!parents.empty()) {
    error = "cannot open " + name + ": it is a raw file, not an image, and takes no parent";
    return false;
  }
  // chain_ stays closed on this path, which is what makes is_image() false and sends reads to
  // read_raw().
  raw_ = std::move(fd);
  bytes_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool DiskContent::read_next(uint8_t *buffer, uint64_t count, std::string &error) {
  const bool ok = is_image() ? read_image(buffer, count, error) : read_raw(buffer, count, error);
  position_ += count;
  return ok;
}

bool DiskContent::read_image(uint8_t *buffer, uint64_t count, std::string &error) {
  diskimage_handle *top = chain_.image();
  const uint32_t bs = chain_.header().block_size;
  const std::size_t block_bytes = std::size_t{bs} * DISKIMAGE_SECTOR_SIZE;
  if (!blocks_) {
    // Rounds up so that a partly used last block is read too: 20160 sectors in blocks of 128 make
    // 158 blocks, not 157.
    const auto blocks = static_cast<uint32_t>((bytes_ + block_bytes - 1) / block_bytes);
    // The lambda keeps the bare handle, so the chain must outlive the reader. Members are
    // destroyed in reverse order, so blocks_ goes before chain_.
    blocks_ = std::make_unique<ParallelBlockReader>(
        0, blocks, block_bytes, 0, [top, bs](uint32_t b, std::span<uint8_t> out) {
          return read_chain_sectors(top, b * bs, bs, out.data(), nullptr);
        });
  }
  uint64_t done = 0;
  while (done < count) {
    // Both are 0 before the first block, so the first call fetches one.
    if (used_ == block_.data.size()) {
      if (!blocks_->next(block_)) {
        error = "cannot read " + name_ + ": the disk ended early";
        return false;
      }
      used_ = 0;
      if (block_.rc != DISKIMAGE_ERR_NONE) {
        error = format_error("cannot read", name_, block_.rc) + " at block " + std::to_string(block_.index);
        // Dropping the data leaves both sizes at 0, so a later call moves on to the next block
        // instead of handing out bytes that failed to decode.
        block_.data = {};
        return false;
      }
    }
    // Requests need not match blocks: 100000 bytes from 65536-byte blocks copy 65536, then 34464,
    // and the next call resumes at used_ 34464.
    const uint64_t n = std::min<uint64_t>(count - done, block_.data.size() - used_);
    std::memcpy(buffer + done, block_.data.data() + used_, n);
    used_ += n;
    done += n;
  }
  return true;
}

bool DiskContent::read_raw(uint8_t *buffer, uint64_t count, std::string &error) {
  uint64_t done = 0;
  while (done < count) {
    const ssize_t got =
        ::pread(raw_.get(), buffer + done, count - done, static_cast<off_t>(position_ + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = format_system_error("cannot read", name_, errno);
      return false;
    }
    // At end of file the rest is zero-filled: 1024 bytes asked of a 1000-byte file give 24 zeros.
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  std::memset(buffer + done, 0, count - done);
  return true;
}

}  // namespace dsktool
