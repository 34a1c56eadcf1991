// Opening an image with its parents in one call, and the chain's members
// and links afterwards.  The handle of the image owns the other members
// (handle.h): closing it closes them.
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "diskimage/handle.h"
#include "diskimage/library_state.h"

using namespace diskimage;

namespace {

// Closes what a failed open had opened, the child first.
void close_opened(std::vector<diskimage_handle *> &opened) {
  for (diskimage_handle *h : opened)
    if (h != nullptr) close_handle(h);
}

// The last link of a chain: whether its farthest image leaves blocks to a
// parent that was not given.
diskimage_link_state last_link(const diskimage_handle &farthest) {
  return (farthest.header.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0 ? DISKIMAGE_LINK_NOT_GIVEN
                                                                   : DISKIMAGE_LINK_NONE;
}

// Opens names[count - 1] down to names[0] into `opened`, each against the
// one after it; the failing index in `failed`.
diskimage_error open_members(const char *const *names, uint32_t count, int writable,
                             uint32_t policy, std::vector<diskimage_handle *> &opened,
                             std::vector<diskimage_link_state> &links, uint32_t &failed) {
  for (uint32_t i = count; i-- > 0;) {
    const int rw = writable != 0 && i == 0 ? 1 : 0;
    diskimage_handle *parent = i + 1 < count ? opened[i + 1] : nullptr;
    diskimage_handle *h = diskimage_open(names[i], rw, parent);
    links[i] = parent != nullptr ? DISKIMAGE_LINK_OK : DISKIMAGE_LINK_NONE;
    if (h == nullptr && parent != nullptr && policy == DISKIMAGE_CHAIN_REPORT &&
        diskimage_last_error() == DISKIMAGE_ERR_WRONG_PARENT) {
      links[i] = DISKIMAGE_LINK_MISMATCH;
      h = diskimage_open(names[i], rw, nullptr);
    }
    if (h == nullptr) {
      failed = i;
      return diskimage_last_error();
    }
    opened[i] = h;
  }
  links[count - 1] = last_link(*opened[count - 1]);
  return DISKIMAGE_ERR_NONE;
}

}  // namespace

extern "C" diskimage_handle *diskimage_open_chain(const char *const *names, uint32_t count,
                                                  int writable, uint32_t policy,
                                                  uint32_t *failed) {
  set_last_error(DISKIMAGE_ERR_NONE);
  if (failed != nullptr) *failed = 0;
  if (names == nullptr || count == 0 || policy > DISKIMAGE_CHAIN_REPORT) {
    set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
    return nullptr;
  }
  std::vector<diskimage_handle *> opened;
  try {
    opened.assign(count, nullptr);
    std::vector<diskimage_link_state> links(count, DISKIMAGE_LINK_NONE);
    uint32_t at = 0;
    if (diskimage_error rc = open_members(names, count, writable, policy, opened, links, at); rc) {
      close_opened(opened);
      if (failed != nullptr) *failed = at;
      set_last_error(rc);
      return nullptr;
    }
    std::vector<diskimage_handle *> members(opened.begin() + 1, opened.end());
    diskimage_handle *top = opened[0];
    std::unique_lock list(open_list_lock());
    for (diskimage_handle *h : opened) {
      // Another thread closing every image meanwhile took some away.
      if (!is_live(h)) {
        list.unlock();
        close_opened(opened);
        set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
        return nullptr;
      }
    }
    for (diskimage_handle *m : members) m->owner = top;
    top->members = std::move(members);
    top->links = std::move(links);
    set_last_error(DISKIMAGE_ERR_NONE);
    return top;
  } catch (const std::bad_alloc &) {
    close_opened(opened);
    set_last_error(DISKIMAGE_ERR_NO_MEMORY);
    return nullptr;
  }
}

namespace {

// Member `level` of the chain of a live `top`, or null.  The caller holds
// the list's lock.
diskimage_handle *member_locked(diskimage_handle *top, uint32_t level) {
  if (!top->links.empty()) return level == 0 ? top : level <= top->members.size() ? top->members[level - 1] : nullptr;
  diskimage_handle *h = top;
  for (uint32_t k = 0; k < level && h != nullptr; ++k) h = h->parent;
  return h;
}

}  // namespace

extern "C" uint32_t diskimage_chain_length(diskimage_handle *top) {
  std::shared_lock list(open_list_lock());
  if (!is_live(top)) return 0;
  if (!top->links.empty()) return static_cast<uint32_t>(top->links.size());
  uint32_t n = 1;
  for (const diskimage_handle *h = top->parent; h != nullptr; h = h->parent) ++n;
  return n;
}

extern "C" diskimage_handle *diskimage_chain_member(diskimage_handle *top, uint32_t level) {
  std::shared_lock list(open_list_lock());
  return is_live(top) ? member_locked(top, level) : nullptr;
}

extern "C" diskimage_link_state diskimage_chain_link(diskimage_handle *top, uint32_t level) {
  std::shared_lock list(open_list_lock());
  if (!is_live(top)) return DISKIMAGE_LINK_NONE;
  if (!top->links.empty()) return level < top->links.size() ? top->links[level] : DISKIMAGE_LINK_NONE;
  const diskimage_handle *h = member_locked(top, level);
  if (h == nullptr) return DISKIMAGE_LINK_NONE;
  return h->parent != nullptr ? DISKIMAGE_LINK_OK : last_link(*h);
}

extern "C" const char *diskimage_link_text(diskimage_link_state state) {
  switch (state) {
    case DISKIMAGE_LINK_OK: return "ok";
    case DISKIMAGE_LINK_MISMATCH: return "mismatch";
    case DISKIMAGE_LINK_NOT_GIVEN: return "not given";
    case DISKIMAGE_LINK_NONE: break;
  }
  return "none";
}
