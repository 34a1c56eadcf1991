#include "disk_content.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chain_links.h"
#include "chain_sectors.h"
#include "error_text.h"
#include "image_stats.h"

namespace dsktool {

namespace {

bool begins_with_signature(int fd) {
  char signature[8] = {};
  return ::pread(fd, signature, sizeof signature, 0) == static_cast<ssize_t>(sizeof signature) &&
         std::memcmp(signature, "PkdDrive", sizeof signature) == 0;
}

}  // namespace

bool DiskContent::open(const std::string &name, const std::vector<std::string> &parents,
                       std::string &error) {
  name_ = name;
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    error = format_system_error("cannot open", name, errno);
    return false;
  }
  if (begins_with_signature(fd.get())) {
    if (!open_complete_chain(chain_, name, parents, error)) return false;
    bytes_ = geometry_sectors(chain_.header()) * DISKIMAGE_SECTOR_SIZE;
    return true;
  }
  if (!parents.empty()) {
    error = "cannot open " + name + ": it is a raw file, not an image, and takes no parent";
    return false;
  }
  raw_ = std::move(fd);
  bytes_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool DiskContent::read(uint64_t offset, uint8_t *buffer, uint64_t count, std::string &error) {
  if (is_image()) {
    const uint32_t first = static_cast<uint32_t>(offset / DISKIMAGE_SECTOR_SIZE);
    const uint32_t sectors = static_cast<uint32_t>((count + DISKIMAGE_SECTOR_SIZE - 1) / DISKIMAGE_SECTOR_SIZE);
    uint32_t failed = 0;
    const diskimage_error rc = read_chain_sectors(chain_.image(), first, sectors, buffer, &failed);
    if (rc != DISKIMAGE_ERR_NONE) {
      error = format_error("cannot read", name_, rc) + " at sector " + std::to_string(failed);
      return false;
    }
    return true;
  }
  uint64_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(raw_.get(), buffer + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = format_system_error("cannot read", name_, errno);
      return false;
    }
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  std::memset(buffer + done, 0, count - done);
  return true;
}

}  // namespace dsktool
