// The disk view's byte access: the disk's size, and reads and writes at
// any byte offset and length.  Whole sectors go straight between the
// caller's buffer and the chain; a sector covered in part is read, merged
// and written back under the handle's store_mutex, so that concurrent
// partial writes into one sector cannot undo each other.
#include <algorithm>
#include <cstring>
#include <vector>

#include "diskimage/byte_access.h"
#include "diskimage/chain_read.h"
#include "diskimage/disk_view.h"
#include "diskimage/library_state.h"
#include "diskimage/view_call.h"
#include "diskimage/whole_block_forms.h"

namespace diskimage {
namespace {

// A 32-bit constant, so byte positions keep 64-bit width only because the other operand of each
// product or quotient is a uint64_t. Keep one operand that wide when adding arithmetic here.
constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;
// A write this short is merged into one buffer and stored in one pass;
// a longer one stores its partial end sectors apart from the middle.
constexpr uint64_t kMergeBytes = uint64_t{64} << 10;

}  // namespace

diskimage_error check_range(const diskimage_handle &h, uint64_t offset, uint64_t count) {
  // disk_sectors() is capped at 2^32, so the product fits in 64 bits. Testing offset first keeps
  // size - offset from wrapping, and comparing count with that difference avoids an offset + count
  // that could overflow. An empty range exactly at the end of the disk passes.
  const uint64_t size = disk_sectors(h) * kSector;
  if (offset > size || count > size - offset) return DISKIMAGE_ERR_SECTOR_BEYOND_END;
  return DISKIMAGE_ERR_NONE;
}

diskimage_error check_write(const diskimage_handle &h, uint64_t offset, uint64_t count) {
  // The range is judged first, so a bad range on a read-only handle reports SECTOR_BEYOND_END and
  // not WRITE_FAILED.
  if (diskimage_error rc = check_range(h, offset, count); rc) return rc;
  return h.writable ? DISKIMAGE_ERR_NONE : DISKIMAGE_ERR_WRITE_FAILED;
}

void extent_sink::add(uint64_t offset, uint64_t length, const run_source &source) {
  // With max 0 there is never a last extent and nothing is stored, so the array is not touched.
  diskimage_extent *last = count > 0 ? &extents[count - 1] : nullptr;
  if (last != nullptr && last->offset + last->length == offset &&
      ((last->flags == source.flags && last->image == source.image) || count == max)) {
    last->length += length;
    // Reached with a differing state only when the array is full. With max 1, a deflated run at 0
    // of 4096 bytes followed by a hole of 4096 becomes one extent of 8192 bytes with flags 0,
    // still carrying the first run's image.
    if (last->flags != source.flags || last->image != source.image) last->flags = 0;
    return;
  }
  if (count < max) extents[count++] = diskimage_extent{offset, length, source.flags, source.image};
}

diskimage_error read_sectors_locked(diskimage_handle &h, uint64_t first, uint64_t count,
                                    uint8_t *out, extent_sink *sink) {
  for (uint64_t k = 0; k < count;) {
    uint32_t n = 0;
    run_source source;
    // read_run() takes a 32-bit maximum, while a disk may have 2^32 sectors, one more than that
    // holds. The loop relies on each successful run being at least one sector long.
    const auto max = static_cast<uint32_t>(std::min<uint64_t>(count - k, UINT32_MAX));
    if (diskimage_error rc = read_run(&h, static_cast<uint32_t>(first + k), max, out + k * kSector,
                                      n, sink != nullptr ? &source : nullptr);
        rc)
      return rc;
    // Recorded only after the run was read, with sectors turned into the byte units that extents
    // use.
    if (sink != nullptr) sink->add((first + k) * kSector, uint64_t{n} * kSector, source);
    k += n;
  }
  return DISKIMAGE_ERR_NONE;
}

uint64_t read_bytes_locked(diskimage_handle &h, uint8_t *out, uint64_t count, uint64_t offset,
                           diskimage_error &rc, extent_sink *sink) {
  uint8_t sector[kSector];
  uint64_t done = 0;
  rc = DISKIMAGE_ERR_NONE;
  // Each pass takes either a partial sector or all the whole sectors left. With 512-byte sectors,
  // 1100 bytes at offset 500 are 12 bytes of sector 0, then sectors 1 and 2 whole, then 64 bytes
  // of sector 3.
  while (done < count) {
    const uint64_t at = offset + done;
    const uint64_t within = at % kSector;
    if (within == 0 && count - done >= kSector) {
      const uint64_t whole = (count - done) / kSector;
      // On failure the whole stretch counts as not transferred, even if its earlier runs already
      // reached the buffer.
      if (rc = read_sectors_locked(h, at / kSector, whole, out + done, sink); rc) return done;
      done += whole * kSector;
      continue;
    }
    const uint64_t n = std::min<uint64_t>(kSector - within, count - done);
    uint32_t got = 0;
    run_source source;
    if (rc = read_run(&h, static_cast<uint32_t>(at / kSector), 1, sector, got, &source); rc)
      return done;
    // The extent covers just the n bytes asked for, not the sector, so it adjoins the next one and
    // can merge with it.
    if (sink != nullptr) sink->add(at, n, source);
    std::memcpy(out + done, sector + within, n);
    done += n;
  }
  return done;
}

uint64_t write_bytes_locked(diskimage_handle &h, const uint8_t *src, uint64_t count,
                            uint64_t offset, diskimage_error &rc, const whole_block_forms *early) {
  rc = DISKIMAGE_ERR_NONE;
  // Without this, an empty write at an unaligned offset would round out to one sector and store it
  // again.
  if (count == 0) return 0;
  const uint64_t first = offset / kSector;
  const uint64_t end = offset + count;
  const uint64_t last = (end + kSector - 1) / kSector;  // one past
  // The bytes a store of sectors [from, from + n) that wrote `written` of
  // them gave the range.
  const auto landed = [&](uint64_t from, uint64_t written) {
    // Turns sectors stored into bytes of the caller's range. With 512-byte sectors, offset 100 and
    // count 1000, one sector written gives 512 - 100 = 412, all three give 1000 because of the cap
    // at end, and none gives 0.
    const uint64_t reached = std::min(end, (from + written) * kSector);
    return reached > offset ? reached - offset : 0;
  };
  const auto store = [&](uint64_t from, uint64_t n, const uint8_t *data) {
    uint64_t k = 0;
    while (k < n && rc == DISKIMAGE_ERR_NONE) {
      const auto piece = static_cast<uint32_t>(std::min<uint64_t>(n - k, UINT32_MAX));
      // A short count must come with rc set, since rc is what stops the loop; the sectors written
      // before the failure still count.
      k += write_sectors_locked(h, static_cast<uint32_t>(from + k), piece, data + k * kSector, rc,
                                early);
    }
    return k;
  };
  // A partial sector's current contents, read with the chain behind the
  // handle held shared for that read alone: a store publishes holding none
  // of the chain (handle.h).
  const auto read_sector = [&](uint64_t s, uint8_t *dest) {
    ancestors_shared chain(&h);
    return read_sectors_locked(h, s, 1, dest);
  };
  const bool aligned = offset % kSector == 0 && end % kSector == 0;
  if (aligned) return landed(first, store(first, last - first, src));
  if ((last - first) * kSector <= kMergeBytes) {
    std::vector<uint8_t> merged((last - first) * kSector);
    if (offset % kSector != 0)
      if (rc = read_sector(first, merged.data()); rc) return 0;
    // The last sector is read only if the read above did not already fetch it. A write inside one
    // sector that starts past its beginning needs one read; one that starts on the boundary but
    // ends early is read here.
    if (end % kSector != 0 && (last - 1 > first || offset % kSector == 0))
      if (rc = read_sector(last - 1, merged.data() + (last - 1 - first) * kSector); rc)
        return 0;
    // The new bytes go in after both reads, which would otherwise overwrite them with old
    // contents.
    std::memcpy(merged.data() + offset % kSector, src, count);
    return landed(first, store(first, last - first, merged.data()));
  }
  // Long: the partial first sector, the whole sectors, the partial last one.
  uint64_t done = 0;
  // Bytes up to the next sector boundary; from there on, offset + done is sector-aligned, which
  // the divisions below depend on.
  const uint64_t head = offset % kSector != 0 ? kSector - offset % kSector : 0;
  if (head != 0) {
    uint8_t sector[kSector];
    if (rc = read_sector(first, sector); rc) return 0;
    std::memcpy(sector + offset % kSector, src, head);
    if (store(first, 1, sector) != 1) return 0;
    done = head;
  }
  const uint64_t whole = (count - done) / kSector;
  const uint64_t written = store((offset + done) / kSector, whole, src + done);
  // Stopping here keeps the written part a prefix of the range, so the returned count describes it
  // exactly.
  if (written != whole) return done + written * kSector;
  done += whole * kSector;
  if (done < count) {
    uint8_t sector[kSector];
    // If the last sector cannot be read, the head and middle stay written and are reported in
    // done.
    if (rc = read_sector((offset + done) / kSector, sector); rc) return done;
    std::memcpy(sector, src + done, count - done);
    if (store((offset + done) / kSector, 1, sector) != 1) return done;
    done = count;
  }
  return done;
}

}  // namespace diskimage

using namespace diskimage;

extern "C" uint64_t diskimage_disk_size(diskimage_handle *handle) {
  std::shared_lock list(open_list_lock());
  // The handle is dereferenced only after this test, with the open list held shared across both. A
  // result of 0 with BAD_ARGUMENT marks a refused handle; success leaves the last error as it was.
  if (!is_live(handle)) {
    set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
    return 0;
  }
  return disk_sectors(*handle) * DISKIMAGE_SECTOR_SIZE;
}

extern "C" uint64_t diskimage_pread(diskimage_handle *handle, void *buffer, uint64_t count,
                                    uint64_t offset) {
  set_last_error(DISKIMAGE_ERR_NONE);
  if (count == 0) return 0;
  uint64_t done = 0;
  view_call(handle, buffer != nullptr, view_mode::read, [&](diskimage_handle &h) {
    // A range that crosses the end of the disk is refused whole, not shortened to what fits.
    diskimage_error rc = check_range(h, offset, count);
    if (rc == DISKIMAGE_ERR_NONE) done = read_bytes_locked(h, static_cast<uint8_t *>(buffer), count, offset, rc);
    return rc;
  });
  return done;
}

extern "C" uint64_t diskimage_pread_status(diskimage_handle *handle, void *buffer, uint64_t count,
                                           uint64_t offset, diskimage_extent *extents,
                                           uint32_t max, uint32_t *extent_count) {
  set_last_error(DISKIMAGE_ERR_NONE);
  if (extent_count != nullptr) *extent_count = 0;
  const bool valid = buffer != nullptr && extent_count != nullptr && extents != nullptr && max > 0;
  uint64_t done = 0;
  extent_sink sink{extents, max};
  view_call(handle, valid, view_mode::read, [&](diskimage_handle &h) {
    // Tested inside the call, so an empty read still submits its handle and arguments to
    // view_call(), whereas diskimage_pread() returns before looking at them.
    if (count == 0) return DISKIMAGE_ERR_NONE;
    diskimage_error rc = check_range(h, offset, count);
    if (rc == DISKIMAGE_ERR_NONE)
      done = read_bytes_locked(h, static_cast<uint8_t *>(buffer), count, offset, rc, &sink);
    return rc;
  });
  // Set after a failed read too, giving the extents gathered up to then.
  if (extent_count != nullptr) *extent_count = sink.count;
  return done;
}

extern "C" uint64_t diskimage_pwrite(diskimage_handle *handle, const void *buffer, uint64_t count,
                                     uint64_t offset) {
  set_last_error(DISKIMAGE_ERR_NONE);
  if (count == 0) return 0;
  const auto *src = static_cast<const uint8_t *>(buffer);
  // The whole sectors of the range, and the blocks they cover whole
  // deflated before the handle is taken.
  whole_block_forms early;
  const auto deflate_early = [&] {
    // Start rounds up and end rounds down. With 512-byte sectors, offset 100 and count 2000 give
    // sectors 1 to 3, whose data begins 412 bytes into src.
    const uint64_t whole_from = (offset + kSector - 1) / kSector;
    const uint64_t whole_to = (offset + count) / kSector;
    if (whole_to > whole_from && offset + count >= offset)
      early.make(*handle, whole_from, whole_to - whole_from, src + (whole_from * kSector - offset));
  };
  uint64_t done = 0;
  view_call(
      handle, buffer != nullptr, view_mode::write,
      [&](diskimage_handle &h) {
        // Checked before any sector is stored, so a refused write returns 0 and changes nothing on
        // the disk.
        diskimage_error rc = check_write(h, offset, count);
        if (rc == DISKIMAGE_ERR_NONE) done = write_bytes_locked(h, src, count, offset, rc, &early);
        return rc;
      },
      deflate_early);
  return done;
}
