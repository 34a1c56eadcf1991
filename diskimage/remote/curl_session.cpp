// The shared libcurl state (see curl_session.h).
#include "diskimage/remote/curl_session.h"

#include <array>
#include <memory>
#include <mutex>

namespace diskimage_remote {
namespace {

std::array<std::mutex, CURL_LOCK_DATA_LAST> g_share_locks;

void lock_share(CURL *, curl_lock_data data, curl_lock_access, void *) {
  g_share_locks[static_cast<size_t>(data)].lock();
}

void unlock_share(CURL *, curl_lock_data data, void *) {
  g_share_locks[static_cast<size_t>(data)].unlock();
}

// Made once and never freed: easy handles of threads that outlive every
// static destructor still point at it.
CURLSH *shared_state() {
  static CURLSH *const share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH *s = curl_share_init();
    if (s == nullptr) return s;
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return share;
}

struct easy_deleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

CURL *thread_easy_handle() {
  CURLSH *share = shared_state();
  thread_local std::unique_ptr<CURL, easy_deleter> easy{curl_easy_init()};
  if (!easy) return nullptr;
  curl_easy_reset(easy.get());
  if (share != nullptr) curl_easy_setopt(easy.get(), CURLOPT_SHARE, share);
  return easy.get();
}

}  // namespace diskimage_remote
