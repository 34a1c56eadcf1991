/* nbdkit-diskimage-plugin: serves a disk image chain through nbdkit.
 *
 *   nbdkit diskimage IMAGE [parent=P]... [deflate=CODEC[:LEVEL]] [-r]
 *
 * IMAGE is the magic config key; parent=P is repeated from the nearest
 * (IMAGE's own parent) to the farthest, and the chain must be complete.
 * deflate= chooses the compressor of written blocks, as serve's --deflate
 * does: libdeflate[:1..12] (default libdeflate:6) or zlib[:1..9].
 * Without -r, writes go to IMAGE (never to a parent).  The semantics are
 * those of `dsktool serve`: the export is the geometry's bytes; blocks no
 * image holds are holes that read as zeros, blocks stored as the all-zero
 * block's form are zero; zeroing skips blocks that already read as zeros
 * and a fast zero succeeds only where all do; trim is advisory and changes
 * nothing; FUA and flush make the written image durable (diskimage_flush);
 * every connection
 * sees the others' writes, so multi-conn is offered.
 *
 * The library does no file I/O of its own: the plugin installs positioned
 * reads and writes on descriptors, holding the same image locks as the
 * tools (an open-file-description lock, exclusive for the file written,
 * shared for the files read).
 */
#define _GNU_SOURCE 1 /* F_OFD_SETLK */
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nbdkit-plugin.h>

#include "diskimage/diskimage.h"

#define SECTOR DISKIMAGE_SECTOR_SIZE
#define MAX_PARENTS 64
/* Runs one extents or zero-check call looks at before it answers. */
#define MAX_RUNS (1u << 20)

/* ------------------------------------------------------------------ */
/* File operations                                                     */
/* ------------------------------------------------------------------ */

struct plugin_file {
  int fd;
  int writable;
  struct plugin_file *next;
};

static pthread_mutex_t files_lock = PTHREAD_MUTEX_INITIALIZER;
static struct plugin_file *open_files;

static int take_lock(int fd, int exclusive) {
  struct flock range;
  memset(&range, 0, sizeof range);
  range.l_type = exclusive ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  if (fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
  if (errno == EAGAIN || errno == EACCES) return -1;
  if (errno != EINVAL) return 0; /* no locks on this file system: not held */
#endif
  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
  return errno == EWOULDBLOCK ? -1 : 0;
}

static diskimage_file *file_open(const char *name, const char *mode) {
  const int writable = strchr(mode, '+') != NULL || mode[0] == 'w';
  int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (mode[0] == 'w') flags |= O_CREAT;
  const int fd = open(name, flags, 0666);
  if (fd < 0) {
    nbdkit_error("cannot open %s: %m", name);
    return NULL;
  }
  if (take_lock(fd, writable) != 0) {
    nbdkit_error("cannot open %s: the file is in use by another process", name);
    close(fd);
    return NULL;
  }
  struct plugin_file *f = malloc(sizeof *f);
  if (f == NULL) {
    close(fd);
    return NULL;
  }
  f->fd = fd;
  f->writable = writable;
  pthread_mutex_lock(&files_lock);
  f->next = open_files;
  open_files = f;
  pthread_mutex_unlock(&files_lock);
  return (diskimage_file *)f;
}

static void file_close(diskimage_file *file) {
  struct plugin_file *f = (struct plugin_file *)file;
  if (f == NULL) return;
  pthread_mutex_lock(&files_lock);
  for (struct plugin_file **p = &open_files; *p != NULL; p = &(*p)->next)
    if (*p == f) {
      *p = f->next;
      break;
    }
  pthread_mutex_unlock(&files_lock);
  close(f->fd);
  free(f);
}

static uint32_t file_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  struct plugin_file *f = (struct plugin_file *)file;
  uint32_t done = 0;
  if (offset > (uint64_t)INT64_MAX - count) return 0;
  while (done < count) {
    const ssize_t n = pread(f->fd, (char *)buffer + done, count - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  return done;
}

static uint32_t file_write(diskimage_file *file, uint64_t offset, uint32_t count,
                           const void *buffer) {
  struct plugin_file *f = (struct plugin_file *)file;
  uint32_t done = 0;
  if (!f->writable || offset > (uint64_t)INT64_MAX - count) return 0;
  while (done < count) {
    const ssize_t n =
        pwrite(f->fd, (const char *)buffer + done, count - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  return done;
}

static int file_sync(diskimage_file *file) {
  struct plugin_file *f = (struct plugin_file *)file;
  int rc;
  if (!f->writable) return 0;
  do {
    rc = fdatasync(f->fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

static const diskimage_file_interface file_operations = {file_open, file_close, file_read,
                                                         file_write, file_sync};

/* ------------------------------------------------------------------ */
/* Configuration and the open chain                                    */
/* ------------------------------------------------------------------ */

static char *image_name;
static char *parent_names[MAX_PARENTS];
static int parent_count;

/* The chain, opened by the first connection: chain[0] is IMAGE. */
static pthread_mutex_t chain_lock = PTHREAD_MUTEX_INITIALIZER;
static diskimage_handle *chain[MAX_PARENTS + 1];
static int chain_length;
static int chain_writable;
static uint64_t export_size;
static uint32_t image_block_bytes;
/* Serialises the read-merge-write of partly written sectors, so that two
 * writes to different bytes of one sector both land. */
static pthread_mutex_t partial_lock = PTHREAD_MUTEX_INITIALIZER;

/* Read-only descriptors of the chain's files, and the stored forms of the
 * zero block seen in each: a short stored form is compared with those
 * straight from the file, and decoded through the library only when it is
 * none of them. */
#define MAX_ZERO_FORMS 4
struct zero_forms {
  int fd;
  int count;
  uint32_t length[MAX_ZERO_FORMS];
  uint8_t *bytes[MAX_ZERO_FORMS];
};
static struct zero_forms zero_forms[MAX_PARENTS + 1];
static pthread_mutex_t zero_forms_lock = PTHREAD_MUTEX_INITIALIZER;

/* The compressor of written blocks (deflate=). */
static uint32_t write_codec = DISKIMAGE_DEFLATE_LIBDEFLATE;
static int32_t write_level = 6;

/* "zlib" or "libdeflate", optionally ":LEVEL": 0 with the codec and level
 * set, or -1. */
static int parse_deflate(const char *text) {
  const char *colon = strchr(text, ':');
  const size_t name_length = colon ? (size_t)(colon - text) : strlen(text);
  if (name_length == 4 && strncmp(text, "zlib", 4) == 0)
    write_codec = DISKIMAGE_DEFLATE_ZLIB;
  else if (name_length == 10 && strncmp(text, "libdeflate", 10) == 0)
    write_codec = DISKIMAGE_DEFLATE_LIBDEFLATE;
  else
    return -1;
  write_level = 0;
  if (colon == NULL) return 0;
  const char *digits = colon + 1;
  const size_t n = strlen(digits);
  if (n == 0 || n > 2 || strspn(digits, "0123456789") != n) return -1;
  write_level = atoi(digits);
  const int32_t top = write_codec == DISKIMAGE_DEFLATE_ZLIB ? 9 : 12;
  return write_level >= 1 && write_level <= top ? 0 : -1;
}

static int diskimage_config(const char *key, const char *value) {
  if (strcmp(key, "image") == 0) {
    if (image_name != NULL) {
      nbdkit_error("image given twice");
      return -1;
    }
    image_name = nbdkit_realpath(value);
    return image_name == NULL ? -1 : 0;
  }
  if (strcmp(key, "parent") == 0) {
    if (parent_count == MAX_PARENTS) {
      nbdkit_error("more than %d parents", MAX_PARENTS);
      return -1;
    }
    parent_names[parent_count] = nbdkit_realpath(value);
    if (parent_names[parent_count] == NULL) return -1;
    ++parent_count;
    return 0;
  }
  if (strcmp(key, "deflate") == 0) {
    if (parse_deflate(value) == 0) return 0;
    nbdkit_error("deflate=%s: expected zlib, zlib:1 to zlib:9, libdeflate or libdeflate:1 to libdeflate:12",
                 value);
    return -1;
  }
  nbdkit_error("unknown parameter '%s'", key);
  return -1;
}

static int diskimage_config_complete(void) {
  if (image_name == NULL) {
    nbdkit_error("no image given: nbdkit diskimage IMAGE [parent=P]...");
    return -1;
  }
  diskimage_set_file_interface(&file_operations);
  return 0;
}

static const char *error_words(diskimage_error code) {
  switch (code) {
    case DISKIMAGE_ERR_NOT_AN_IMAGE: return "the file is not a disk image";
    case DISKIMAGE_ERR_CANNOT_OPEN: return "the file cannot be opened";
    case DISKIMAGE_ERR_READ_ONLY: return "the image does not allow writing";
    case DISKIMAGE_ERR_WRONG_PARENT: return "the image's parent digest does not match";
    case DISKIMAGE_ERR_BAD_FILE: return "the file is damaged";
    default: return "the library refused it";
  }
}

static void close_chain(void) {
  for (int i = 0; i < chain_length; ++i) {
    if (chain[i] != NULL) diskimage_close(chain[i]);
    if (zero_forms[i].fd >= 0) close(zero_forms[i].fd);
    for (int k = 0; k < zero_forms[i].count; ++k) free(zero_forms[i].bytes[k]);
    memset(&zero_forms[i], 0, sizeof zero_forms[i]);
    zero_forms[i].fd = -1;
  }
  chain_length = 0;
}

/* Opens the parents farthest first, then IMAGE (writable when asked), so
 * that the library checks every link; then requires the chain complete. */
static int open_chain(int writable) {
  chain_length = parent_count + 1;
  memset(chain, 0, sizeof chain);
  for (int i = 0; i < chain_length; ++i) zero_forms[i].fd = -1;
  for (int i = parent_count; i >= 0; --i) {
    const char *name = i == 0 ? image_name : parent_names[i - 1];
    diskimage_handle *parent = i < parent_count ? chain[i + 1] : NULL;
    chain[i] = diskimage_open(name, i == 0 && writable, parent);
    if (chain[i] == NULL && i == 0 && writable &&
        diskimage_last_error() == DISKIMAGE_ERR_READ_ONLY) {
      /* An image whose header does not allow writing is served read-only,
       * as if -r had been given. */
      writable = 0;
      chain[i] = diskimage_open(name, 0, parent);
    }
    if (chain[i] == NULL) {
      const diskimage_error code = diskimage_last_error();
      nbdkit_error("cannot open %s: %s (code %d)", name, error_words(code), (int)code);
      close_chain();
      return -1;
    }
  }
  const diskimage_header *last = diskimage_get_header(chain[parent_count]);
  if ((last->flags & DISKIMAGE_FLAG_HAS_PARENT) != 0) {
    nbdkit_error("%s is a difference image: give its parent with parent=P",
                 parent_count == 0 ? image_name : parent_names[parent_count - 1]);
    close_chain();
    return -1;
  }
  const diskimage_header *h = diskimage_get_header(chain[0]);
  uint64_t sectors = (uint64_t)h->cylinders * h->heads * h->sectors;
  const uint64_t stored = (uint64_t)h->total_blocks * h->block_size;
  if (sectors > stored) sectors = stored;
  if (sectors > UINT32_MAX + UINT64_C(1)) sectors = UINT32_MAX + UINT64_C(1);
  export_size = sectors * SECTOR;
  image_block_bytes = h->block_size * SECTOR;
  for (int i = 0; i < chain_length; ++i)
    zero_forms[i].fd = open(i == 0 ? image_name : parent_names[i - 1], O_RDONLY | O_CLOEXEC);
  chain_writable = writable;
  if (writable) diskimage_set_write_deflate(chain[0], write_codec, write_level);
  return 0;
}

static void diskimage_unload(void) {
  close_chain();
  free(image_name);
  for (int i = 0; i < parent_count; ++i) free(parent_names[i]);
}

struct connection {
  int readonly;
};

static void *diskimage_open_connection(int readonly) {
  pthread_mutex_lock(&chain_lock);
  int rc = 0;
  /* The first connection opens the chain, writable unless nbdkit runs
   * with -r; later connections share it (can_write says which). */
  if (chain_length == 0) rc = open_chain(!readonly);
  pthread_mutex_unlock(&chain_lock);
  if (rc != 0) return NULL;
  struct connection *c = malloc(sizeof *c);
  if (c == NULL) {
    nbdkit_error("out of memory");
    return NULL;
  }
  c->readonly = readonly;
  return c;
}

static void diskimage_close_connection(void *handle) { free(handle); }

static int64_t diskimage_get_size(void *handle) {
  (void)handle;
  return (int64_t)export_size;
}

static int diskimage_can_write(void *handle) {
  return !((struct connection *)handle)->readonly && chain_writable;
}
static int diskimage_can_multi_conn(void *handle) {
  (void)handle;
  return 1;
}
static int diskimage_can_fua(void *handle) {
  (void)handle;
  return NBDKIT_FUA_NATIVE;
}
static int diskimage_can_flush(void *handle) {
  (void)handle;
  return 1;
}
static int diskimage_can_trim(void *handle) { return diskimage_can_write(handle); }
static int diskimage_can_zero(void *handle) {
  (void)handle;
  return 1;
}
static int diskimage_can_fast_zero(void *handle) {
  (void)handle;
  return 1;
}
static int diskimage_can_extents(void *handle) {
  (void)handle;
  return 1;
}

/* ------------------------------------------------------------------ */
/* What the block maps say                                             */
/* ------------------------------------------------------------------ */

/* The state of the run that starts at `sector` and the sector after it. */
struct run {
  int hole, zero;
  uint64_t end;
};


static int known_zero_form(int level, const uint8_t *stored, uint32_t length) {
  int found = 0;
  pthread_mutex_lock(&zero_forms_lock);
  const struct zero_forms *z = &zero_forms[level];
  for (int i = 0; i < z->count && !found; ++i)
    found = z->length[i] == length && memcmp(z->bytes[i], stored, length) == 0;
  pthread_mutex_unlock(&zero_forms_lock);
  return found;
}

static int known_zero_form_unlocked(const struct zero_forms *z, const uint8_t *stored,
                                    uint32_t length) {
  for (int i = 0; i < z->count; ++i)
    if (z->length[i] == length && memcmp(z->bytes[i], stored, length) == 0) return 1;
  return 0;
}

static void learn_zero_form(int level, uint8_t *stored, uint32_t length) {
  pthread_mutex_lock(&zero_forms_lock);
  struct zero_forms *z = &zero_forms[level];
  if (z->count < MAX_ZERO_FORMS && !known_zero_form_unlocked(z, stored, length)) {
    z->length[z->count] = length;
    z->bytes[z->count++] = stored;
    stored = NULL;
  }
  pthread_mutex_unlock(&zero_forms_lock);
  free(stored);
}

/* A stored form much shorter than its block that reads back as zeros: the
 * all-zero block's form. */
/* Stored bytes of one image's file read ahead by a call that looks at many
 * blocks in turn: the short stored forms of a run of zero blocks lie side
 * by side in the file, so one read covers thousands of them. */
#define FORM_WINDOW_BYTES (64 * 1024)
struct form_window {
  int level; /* -1: empty */
  uint64_t start;
  size_t length;
  uint8_t bytes[FORM_WINDOW_BYTES];
};

/* The stored form at [offset, offset + length) of image `level`'s file, in
 * the window (read again when it does not hold it); NULL when unreadable. */
static const uint8_t *window_bytes(struct form_window *w, int level, uint64_t offset,
                                   uint32_t length) {
  if (zero_forms[level].fd < 0 || length > FORM_WINDOW_BYTES) return NULL;
  if (w->level != level || offset < w->start || offset - w->start + length > w->length) {
    const ssize_t n = pread(zero_forms[level].fd, w->bytes, FORM_WINDOW_BYTES, (off_t)offset);
    w->level = n >= (ssize_t)length ? level : -1;
    w->start = offset;
    w->length = n > 0 ? (size_t)n : 0;
    if (w->level < 0) return NULL;
  }
  return w->bytes + (offset - w->start);
}

static int stored_as_zeroes(int level, uint32_t block, uint64_t offset, uint32_t length,
                            struct form_window *w) {
  diskimage_handle *h = chain[level];
  const diskimage_header *header = diskimage_get_header(h);
  const uint32_t bytes = header->block_size * SECTOR;
  if (header->compression != DISKIMAGE_COMPRESSION_ZLIB || (uint64_t)length * 32 > bytes)
    return 0;
  const uint8_t *seen = window_bytes(w, level, offset, length);
  if (seen != NULL && known_zero_form(level, seen, length)) return 1;
  uint8_t *stored = NULL;
  if (seen != NULL && (stored = malloc(length)) != NULL) memcpy(stored, seen, length);
  uint8_t *data = malloc(bytes);
  int zero = data != NULL &&
             diskimage_read(h, block * header->block_size, header->block_size, data) ==
                 header->block_size;
  for (uint32_t i = 0; zero && i < bytes; ++i) zero = data[i] == 0;
  free(data);
  if (zero && stored != NULL)
    learn_zero_form(level, stored, length);
  else
    free(stored);
  return zero;
}

static struct run run_at(uint64_t sector, struct form_window *w) {
  const int tell_zero = w != NULL;
  struct run r = {0, 0, UINT64_MAX};
  for (int i = 0; i < chain_length; ++i) {
    const diskimage_header *h = diskimage_get_header(chain[i]);
    const uint64_t block = sector / h->block_size;
    const uint64_t end = (block + 1) * h->block_size;
    if (end < r.end) r.end = end;
    if (block >= h->total_blocks) continue;
    uint64_t offset = 0;
    uint32_t length = 0;
    if (diskimage_get_block_entry(chain[i], (uint32_t)block, &offset, &length) !=
        DISKIMAGE_ERR_NONE) {
      r.end = sector + 1;
      return r;
    }
    if (offset != 0 || length != 0) {
      r.zero = tell_zero && stored_as_zeroes(i, (uint32_t)block, offset, length, w);
      return r;
    }
  }
  r.hole = r.zero = 1;
  return r;
}

static struct form_window *new_window(void) {
  struct form_window *w = malloc(sizeof *w);
  if (w != NULL) w->level = -1;
  return w;
}

/* Without a window (no memory) nothing is known to read as zeros. */
static int reads_as_zeroes(uint64_t offset, uint64_t length) {
  struct form_window *w = new_window();
  const uint64_t end = offset + length;
  int zero = w != NULL;
  for (uint32_t runs = 0; zero && offset < end; ++runs) {
    if (runs == MAX_RUNS) {
      zero = 0;
      break;
    }
    const struct run r = run_at(offset / SECTOR, w);
    zero = r.zero;
    offset = r.end * SECTOR < end ? r.end * SECTOR : end;
  }
  free(w);
  return zero;
}

static int diskimage_extents(void *handle, uint32_t count, uint64_t offset, uint32_t flags,
                             struct nbdkit_extents *extents) {
  (void)handle;
  struct form_window *w = new_window();
  if (w == NULL) {
    nbdkit_error("out of memory");
    return -1;
  }
  const uint64_t end = offset + count;
  int rc = 0;
  for (uint32_t runs = 0; rc == 0 && offset < end && runs < MAX_RUNS; ++runs) {
    const struct run r = run_at(offset / SECTOR, w);
    const uint64_t run_end = r.end * SECTOR < end ? r.end * SECTOR : end;
    const uint32_t type = (r.hole ? NBDKIT_EXTENT_HOLE : 0) | (r.zero ? NBDKIT_EXTENT_ZERO : 0);
    rc = nbdkit_add_extent(extents, offset, run_end - offset, type);
    offset = run_end;
    if ((flags & NBDKIT_FLAG_REQ_ONE) != 0) break;
  }
  free(w);
  return rc != 0 ? -1 : 0;
}

/* ------------------------------------------------------------------ */
/* Transfers                                                           */
/* ------------------------------------------------------------------ */

static int library_failure(const char *what, uint64_t sector) {
  const diskimage_error code = diskimage_last_error();
  nbdkit_error("%s failed at sector %" PRIu64 ": %s (code %d)", what, sector,
               error_words(code), (int)code);
  nbdkit_set_error(code == DISKIMAGE_ERR_SECTOR_BEYOND_END ? ENOSPC : EIO);
  return -1;
}

static int read_sectors(uint32_t first, uint32_t count, uint8_t *out) {
  const uint32_t done = diskimage_read(chain[0], first, count, out);
  if (done == count) return 0;
  return library_failure("read", (uint64_t)first + done);
}

static int write_sectors(uint32_t first, uint32_t count, const uint8_t *data) {
  const uint32_t done = diskimage_write(chain[0], first, count, data);
  if (done == count) return 0;
  return library_failure("write", (uint64_t)first + done);
}

/* The next piece of a byte transfer at offset: the run of whole sectors
 * there, or else the part of one sector that the transfer covers. */
static uint32_t piece_bytes(uint64_t offset, uint32_t count) {
  const uint32_t at = (uint32_t)(offset % SECTOR);
  if (at == 0 && count >= SECTOR) return count / SECTOR * SECTOR;
  return SECTOR - at < count ? SECTOR - at : count;
}

static int is_whole(uint64_t offset, uint32_t bytes) {
  return offset % SECTOR == 0 && bytes % SECTOR == 0;
}

static int diskimage_pread(void *handle, void *buf, uint32_t count, uint64_t offset,
                           uint32_t flags) {
  (void)handle;
  (void)flags;
  uint8_t *out = buf;
  uint8_t sector[SECTOR];
  for (uint32_t n; count > 0; out += n, offset += n, count -= n) {
    n = piece_bytes(offset, count);
    const uint32_t first = (uint32_t)(offset / SECTOR);
    if (is_whole(offset, n)) {
      if (read_sectors(first, n / SECTOR, out) != 0) return -1;
      continue;
    }
    if (read_sectors(first, 1, sector) != 0) return -1;
    memcpy(out, sector + offset % SECTOR, n);
  }
  return 0;
}

/* A partial sector is read, patched and written back under partial_lock,
 * so that two writers of the same sector's halves do not undo each other. */
static int write_bytes(const uint8_t *data, uint32_t count, uint64_t offset) {
  uint8_t sector[SECTOR];
  for (uint32_t n; count > 0; data += n, offset += n, count -= n) {
    n = piece_bytes(offset, count);
    const uint32_t first = (uint32_t)(offset / SECTOR);
    if (is_whole(offset, n)) {
      if (write_sectors(first, n / SECTOR, data) != 0) return -1;
      continue;
    }
    pthread_mutex_lock(&partial_lock);
    int rc = read_sectors(first, 1, sector);
    if (rc == 0) {
      memcpy(sector + offset % SECTOR, data, n);
      rc = write_sectors(first, 1, sector);
    }
    pthread_mutex_unlock(&partial_lock);
    if (rc != 0) return -1;
  }
  return 0;
}

/* Makes everything written durable: the image's journal goes into its map
 * and the file is synced. */
static int commit_image(void) {
  if (!chain_writable) return 0;
  return diskimage_flush(chain[0]) == DISKIMAGE_ERR_NONE ? 0 : -1;
}

static int commit_if_asked(uint32_t flags) {
  if ((flags & NBDKIT_FLAG_FUA) == 0 || commit_image() == 0) return 0;
  nbdkit_error("commit to storage failed: %m");
  return -1;
}

static int diskimage_pwrite(void *handle, const void *buf, uint32_t count, uint64_t offset,
                            uint32_t flags) {
  (void)handle;
  if (write_bytes(buf, count, offset) != 0) return -1;
  return commit_if_asked(flags);
}

static int plugin_flush(void *handle, uint32_t flags) {
  (void)handle;
  (void)flags;
  if (commit_image() == 0) return 0;
  nbdkit_error("flush failed: %m");
  return -1;
}

/* Zeroes block by block, leaving alone the blocks that read as zeros. */
static int diskimage_zero(void *handle, uint32_t count, uint64_t offset, uint32_t flags) {
  (void)handle;
  if ((flags & NBDKIT_FLAG_FAST_ZERO) != 0) {
    if (!reads_as_zeroes(offset, count)) {
      nbdkit_set_error(ENOTSUP);
      return -1;
    }
    return commit_if_asked(flags);
  }
  uint8_t *zeros = calloc(1, image_block_bytes);
  struct form_window *w = new_window();
  if (zeros == NULL || w == NULL) {
    free(zeros);
    free(w);
    nbdkit_error("out of memory");
    return -1;
  }
  const uint64_t end = offset + count;
  int rc = 0;
  while (rc == 0 && offset < end) {
    const uint64_t block_end = (offset / image_block_bytes + 1) * image_block_bytes;
    const uint64_t piece_end = block_end < end ? block_end : end;
    const struct run r = run_at(offset / SECTOR, w);
    if (!(r.zero && r.end * SECTOR >= piece_end)) {
      rc = write_bytes(zeros, (uint32_t)(piece_end - offset), offset);
      w->level = -1; /* the write may have reused bytes the window holds */
    }
    offset = piece_end;
  }
  free(zeros);
  free(w);
  return rc != 0 ? -1 : commit_if_asked(flags);
}

/* Advisory: the blocks stay as they are (making one absent would show the
 * parent's data in a difference image). */
static int diskimage_trim(void *handle, uint32_t count, uint64_t offset, uint32_t flags) {
  (void)handle;
  (void)count;
  (void)offset;
  return commit_if_asked(flags);
}

static struct nbdkit_plugin plugin = {
    .name = "diskimage",
    .longname = "disk image chain plugin",
    .version = "1",
    .description = "serves a disk image and its parent chain",
    .unload = diskimage_unload,
    .config = diskimage_config,
    .config_complete = diskimage_config_complete,
    .config_help = "image=IMAGE      (required) the image to serve\n"
                   "parent=P         its parent; repeat from the nearest to the farthest\n"
                   "deflate=C[:L]    compressor of written blocks: libdeflate[:1..12] (default\n"
                   "                 libdeflate:6) or zlib[:1..9] (zlib:9 writes pack's streams)",
    .magic_config_key = "image",
    .open = diskimage_open_connection,
    .close = diskimage_close_connection,
    .get_size = diskimage_get_size,
    .can_write = diskimage_can_write,
    .can_flush = diskimage_can_flush,
    .can_trim = diskimage_can_trim,
    .can_zero = diskimage_can_zero,
    .can_fast_zero = diskimage_can_fast_zero,
    .can_fua = diskimage_can_fua,
    .can_multi_conn = diskimage_can_multi_conn,
    .can_extents = diskimage_can_extents,
    .pread = diskimage_pread,
    .pwrite = diskimage_pwrite,
    .flush = plugin_flush,
    .trim = diskimage_trim,
    .zero = diskimage_zero,
    .extents = diskimage_extents,
    .errno_is_preserved = 0,
};

NBDKIT_REGISTER_PLUGIN(plugin)
