// Opening and closing images; the block map in memory; the open-image list.
#include "diskimage/handle.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "diskimage/big_endian.h"
#include "diskimage/block_decoder.h"
#include "diskimage/compaction.h"
#include "diskimage/journal.h"
#include "diskimage/library_state.h"
#include "diskimage/recompress.h"

namespace diskimage {
namespace {

// Newest handle first.
diskimage_handle *g_open_images = nullptr;

// The map is read in pieces of up to this many entries (4 MiB), and the array
// grows only as pieces arrive, so a small file that claims a huge map fails
// with a read error before much memory is taken, while a map the file
// really holds is read at the speed of the file.
constexpr uint32_t kMapReadEntries = 512 * 1024;
constexpr uint32_t kFirstMapPiece = 8192;

diskimage_error read_map_entries(diskimage_handle &h) {
  const uint32_t total = h.header.total_blocks;
  std::vector<uint8_t> raw;
  h.map.clear();
  // Pieces double from a small first one: a short file fails at once.
  uint32_t piece = kFirstMapPiece;
  for (uint32_t done = 0; done < total; piece = std::min(piece * 2, kMapReadEntries)) {
    const uint32_t n = std::min(total - done, piece);
    raw.resize(size_t{n} * kEntrySize);
    const uint64_t offset = entry_offset(h.header, done);
    if (diskimage_error rc = read_exact(h.file.get(), offset, n * kEntrySize, raw.data()); rc)
      return rc;
    // Room grows as a vector's would, but never past the whole map: the
    // map then takes 8 bytes a block, not up to twice that.
    if (size_t{done} + n > h.map.capacity())
      h.map.reserve(std::min<size_t>(total, std::max<size_t>(size_t{done} + n, 2 * h.map.capacity())));
    h.map.resize(size_t{done} + n);
    for (uint32_t k = 0; k < n; ++k) h.map[done + k] = load_entry(raw.data() + size_t{k} * kEntrySize);
    done += n;
  }
  return DISKIMAGE_ERR_NONE;
}

// Every entry (after the journal's replay, which may have replaced torn
// ones) must be one the block store can use; the data ends after the
// farthest stored form, or the journal's end.
diskimage_error check_entries(diskimage_handle &h) {
  uint64_t end = std::max(data_start(h.header), h.journal.tail);
  for (const block_map_entry &e : h.map) {
    if (check_entry(h.header, e, nullptr) != DISKIMAGE_ERR_NONE) return DISKIMAGE_ERR_BAD_FILE;
    end = std::max(end, uint64_t{e.offset} + e.length);
  }
  h.end_of_data = end;
  return DISKIMAGE_ERR_NONE;
}

diskimage_error check_cookie(diskimage_handle &h) {
  uint8_t cookie[kCookieSize];
  if (read_exact(h.file.get(), cookie_offset(h.header), sizeof cookie, cookie) != DISKIMAGE_ERR_NONE)
    return DISKIMAGE_ERR_BAD_FILE;
  return std::memcmp(cookie, kCookie, sizeof cookie) == 0 ? DISKIMAGE_ERR_NONE
                                                           : DISKIMAGE_ERR_BAD_FILE;
}

diskimage_error check_parent(const diskimage_header &h, const diskimage_handle *parent) {
  if (parent == nullptr) return DISKIMAGE_ERR_NONE;
  if (std::memcmp(parent->header.md5, h.parent_md5, sizeof h.parent_md5) != 0)
    return DISKIMAGE_ERR_WRONG_PARENT;
  if ((h.flags & DISKIMAGE_FLAG_HAS_PARENT) == 0) return DISKIMAGE_ERR_WRONG_PARENT;
  return DISKIMAGE_ERR_NONE;
}

// Builds a complete handle in `h`.  On failure the caller's owner releases
// whatever was acquired, in reverse order.
diskimage_error open_into(diskimage_handle &h, const char *name, int writable,
                          diskimage_handle *parent) {
  if (file_ops().open == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  if (name == nullptr) return DISKIMAGE_ERR_CANNOT_OPEN;
  if (parent != nullptr && !is_live(parent)) return DISKIMAGE_ERR_BAD_ARGUMENT;
  h.file = open_file(name, writable ? "rb+" : "rb");
  if (!h.file) return DISKIMAGE_ERR_CANNOT_OPEN;
  h.writable = writable != 0;
  if (diskimage_error rc = read_header(h.file.get(), &h.header); rc) return rc;
  if (writable && (h.header.flags & DISKIMAGE_FLAG_WRITABLE) == 0)
    return DISKIMAGE_ERR_READ_ONLY;
  if (diskimage_error rc = check_parent(h.header, parent); rc) return rc;
  h.parent = parent;
  if (diskimage_error rc = read_block_map(h); rc) return rc;
  // A journal that a writer left behind stays as it is: the open writes
  // and syncs nothing, so that the first read after a crash waits for no
  // writeback of what the crashed writer left.  The handle's first store
  // flushes it and starts a journal of its own (begin_journal()), clear of
  // whatever a crash left after the replayed records, unless the host's
  // first diskimage_maintain() did so beside the reads; a flush or the
  // close before that flushes it too.
  h.cache = std::make_unique<block_cache>(h.block_bytes(), kDefaultCacheBytes);
  return init_codec(h);
}

}  // namespace

rw_lock &open_list_lock() {
  static rw_lock lock;
  return lock;
}

bool is_live(const diskimage_handle *handle) {
  if (handle == nullptr) return false;
  for (const diskimage_handle *h = g_open_images; h != nullptr; h = h->next)
    if (h == handle) return h->marker == kHandleMarker;
  return false;
}

diskimage_error read_block_map(diskimage_handle &h) {
  if (!header_usable(h.header)) return DISKIMAGE_ERR_BAD_FILE;
  h.end_of_data = data_start(h.header);
  diskimage_error rc = read_map_entries(h);
  if (rc == DISKIMAGE_ERR_NONE) rc = check_cookie(h);
  if (rc == DISKIMAGE_ERR_NONE) rc = replay_journal(h);
  if (rc == DISKIMAGE_ERR_NONE) rc = check_entries(h);
  if (rc != DISKIMAGE_ERR_NONE) {
    h.map.clear();
    h.map.shrink_to_fit();
  }
  return rc;
}

diskimage_error init_codec(diskimage_handle &h) {
  if (h.header.compression != DISKIMAGE_COMPRESSION_ZLIB) return DISKIMAGE_ERR_NONE;
  // The opening thread's decoders: a failure to set them up is the open's.
  return prepare_decoders();
}

}  // namespace diskimage

using namespace diskimage;

extern "C" diskimage_handle *diskimage_open(const char *name, int writable,
                                            diskimage_handle *parent) {
  set_last_error(DISKIMAGE_ERR_NONE);
  try {
    auto h = std::make_unique<diskimage_handle>();
    diskimage_error rc;
    {
      // The parent stays open while the image is checked against it.
      std::shared_lock list(open_list_lock());
      rc = open_into(*h, name, writable, parent);
    }
    if (rc == DISKIMAGE_ERR_NONE) {
      std::unique_lock list(open_list_lock());
      // A parent closed meanwhile by another thread is no longer live.
      if (parent != nullptr && !is_live(parent)) {
        rc = DISKIMAGE_ERR_BAD_ARGUMENT;
      } else {
        h->marker = kHandleMarker;
        h->next = g_open_images;
        g_open_images = h.get();
        return h.release();
      }
    }
    h.reset();  // releases buffers, cache, map, then closes the file
    set_last_error(rc);
    return nullptr;
  } catch (const std::bad_alloc &) {
    set_last_error(DISKIMAGE_ERR_NO_MEMORY);
    return nullptr;
  }
}

namespace diskimage {

void close_handle(diskimage_handle *handle) {
  {
    // A writable handle's blocks stored fast are deflated at its level,
    // then its journal goes into its map, its data is packed and the
    // file's tail given back.  A block that fails to recompress stays raw,
    // exact all the same.
    std::shared_lock list(open_list_lock());
    if (!is_live(handle)) return;
    bool unused = false;
    recompress_fast_blocks(*handle, recompress_scope::all, unused);
    std::lock_guard<std::mutex> flushing(handle->checkpoint_mutex);
    std::lock_guard<std::mutex> store(handle->store_mutex);
    if (flush_journal(*handle) == DISKIMAGE_ERR_NONE) compact(*handle);
  }
  {
    std::unique_lock list(open_list_lock());
    if (!is_live(handle)) return;
    for (diskimage_handle **link = &g_open_images; *link != nullptr;) {
      diskimage_handle *h = *link;
      if (h == handle) {
        *link = h->next;
        continue;
      }
      // A child must never reach its parent's freed record: detach it.
      if (h->parent == handle) h->parent = nullptr;
      link = &h->next;
    }
    handle->marker = 0;
  }
  // No call is using the handle now: each holds the list's lock throughout.
  delete handle;
}

}  // namespace diskimage

extern "C" void diskimage_close(diskimage_handle *handle) {
  std::vector<diskimage_handle *> members;
  {
    std::unique_lock list(open_list_lock());
    // A member of a chain is closed with the handle that owns it.
    if (!is_live(handle) || handle->owner != nullptr) return;
    members.swap(handle->members);
  }
  close_handle(handle);
  for (diskimage_handle *m : members) close_handle(m);  // each the child of the next
}

extern "C" void diskimage_close_all(void) {
  for (;;) {
    diskimage_handle *newest;
    {
      std::shared_lock list(open_list_lock());
      newest = g_open_images;
      if (newest != nullptr && newest->owner != nullptr) newest = newest->owner;
    }
    if (newest == nullptr) return;
    diskimage_close(newest);
  }
}

extern "C" const diskimage_header *diskimage_get_header(diskimage_handle *handle) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) {
    set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
    return nullptr;
  }
  return &handle->header;
}

extern "C" diskimage_error diskimage_set_cache_size(diskimage_handle *handle, uint64_t bytes) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  std::lock_guard<std::mutex> store(handle->store_mutex);
  std::unique_lock writer(handle->lock);
  try {
    handle->cache->set_capacity(bytes);
  } catch (const std::bad_alloc &) {
    return set_last_error(DISKIMAGE_ERR_NO_MEMORY);
  }
  return set_last_error(DISKIMAGE_ERR_NONE);
}

extern "C" diskimage_error diskimage_set_write_deflate(diskimage_handle *handle, uint32_t codec,
                                                       int32_t level) {
  std::shared_lock list(open_list_lock());
  if (!is_live(handle) || !choice_valid(compressor_choice{codec, level}))
    return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  std::lock_guard<std::mutex> store(handle->store_mutex);
  publish(*handle, [&] { handle->write_deflate = compressor_choice{codec, level}; });
  return set_last_error(DISKIMAGE_ERR_NONE);
}
