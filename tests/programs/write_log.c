/* write_log: a preloaded library that logs every positioned write and every
 * sync of one file, in the order they happen, for tests that rebuild what a
 * power loss could leave of it.
 *
 *   LD_PRELOAD=libwrite_log.so WRITE_LOG_TARGET=IMAGE WRITE_LOG=LOG program ...
 *
 * Each write to IMAGE (pwrite, pwrite64) that moves bytes appends 'W', the
 * 64-bit offset and the 32-bit count (little-endian), then the bytes; each
 * successful ftruncate of it appends 'T' and the 64-bit length; each
 * successful fsync or fdatasync of it appends 'S'.  The call and its log
 * record are made under one lock, so the log's order is the file's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static int log_fd = -1;
static dev_t target_dev;
static ino_t target_ino;
static ssize_t (*real_pwrite64)(int, const void *, size_t, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_ftruncate64)(int, off_t);

/* dlsym() gives an object pointer; copying it keeps ISO C's rules. */
static void find(const char *name, void *function, size_t size) {
  void *p = dlsym(RTLD_NEXT, name);
  memcpy(function, &p, size);
}

static void set_up(void) {
  find("pwrite64", &real_pwrite64, sizeof real_pwrite64);
  find("fsync", &real_fsync, sizeof real_fsync);
  find("fdatasync", &real_fdatasync, sizeof real_fdatasync);
  find("ftruncate64", &real_ftruncate64, sizeof real_ftruncate64);
  const char *target = getenv("WRITE_LOG_TARGET");
  const char *log = getenv("WRITE_LOG");
  struct stat st;
  if (target == NULL || log == NULL || stat(target, &st) != 0) return;
  target_dev = st.st_dev;
  target_ino = st.st_ino;
  log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static int is_target(int fd) {
  struct stat st;
  pthread_once(&once, set_up);
  return log_fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == target_dev && st.st_ino == target_ino;
}

static void put_all(const void *p, size_t n) {
  const char *c = (const char *)p;
  while (n > 0) {
    const ssize_t w = write(log_fd, c, n);
    if (w <= 0) return;
    c += w;
    n -= (size_t)w;
  }
}

static ssize_t logged_pwrite(int fd, const void *buf, size_t count, off_t offset) {
  pthread_once(&once, set_up);
  if (!is_target(fd)) return real_pwrite64(fd, buf, count, offset);
  pthread_mutex_lock(&lock);
  const ssize_t put = real_pwrite64(fd, buf, count, offset);
  if (put > 0) {
    unsigned char head[13];
    const uint64_t at = (uint64_t)offset;
    const uint32_t n = (uint32_t)put;
    head[0] = 'W';
    for (int i = 0; i < 8; ++i) head[1 + i] = (unsigned char)(at >> (8 * i));
    for (int i = 0; i < 4; ++i) head[9 + i] = (unsigned char)(n >> (8 * i));
    put_all(head, sizeof head);
    put_all(buf, (size_t)put);
  }
  pthread_mutex_unlock(&lock);
  return put;
}

static int logged_sync(int fd, int (*real)(int)) {
  pthread_once(&once, set_up);
  if (!is_target(fd)) return real(fd);
  pthread_mutex_lock(&lock);
  const int rc = real(fd);
  if (rc == 0) put_all("S", 1);
  pthread_mutex_unlock(&lock);
  return rc;
}

static int logged_truncate(int fd, off_t length) {
  pthread_once(&once, set_up);
  if (!is_target(fd)) return real_ftruncate64(fd, length);
  pthread_mutex_lock(&lock);
  const int rc = real_ftruncate64(fd, length);
  if (rc == 0) {
    unsigned char record[9];
    const uint64_t n = (uint64_t)length;
    record[0] = 'T';
    for (int i = 0; i < 8; ++i) record[1 + i] = (unsigned char)(n >> (8 * i));
    put_all(record, sizeof record);
  }
  pthread_mutex_unlock(&lock);
  return rc;
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) {
  return logged_pwrite(fd, buf, count, offset);
}
ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  return logged_pwrite(fd, buf, count, offset);
}
int fsync(int fd) {
  pthread_once(&once, set_up);
  return logged_sync(fd, real_fsync);
}
int fdatasync(int fd) {
  pthread_once(&once, set_up);
  return logged_sync(fd, real_fdatasync);
}
int ftruncate(int fd, off_t length) { return logged_truncate(fd, length); }
int ftruncate64(int fd, off_t length) { return logged_truncate(fd, length); }
