// A readers-writer lock that lets a waiting writer in ahead of readers that
// arrive after it, so that a steady stream of readers cannot starve the
// writes of a handle.  Built on the system's rwlock (writer-preferring kind).
#ifndef DISKIMAGE_RW_LOCK_H
#define DISKIMAGE_RW_LOCK_H

#include <pthread.h>

namespace diskimage {

class rw_lock {
 public:
  rw_lock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~rw_lock() { pthread_rwlock_destroy(&lock_); }
  rw_lock(const rw_lock &) = delete;
  rw_lock &operator=(const rw_lock &) = delete;

  // The names std::shared_lock and std::unique_lock expect.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace diskimage

#endif
