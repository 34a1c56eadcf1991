/* nbdkit-diskimage-plugin: serves a disk image chain through nbdkit.
 *
 *   nbdkit diskimage IMAGE [parent=P]... [deflate=CODEC[:LEVEL]]
 *                          [write_compression=auto|level|fast] [-r]
 *
 * IMAGE is the magic config key; parent=P is repeated from the nearest
 * (IMAGE's own parent) to the farthest, and the chain must be complete.
 * The chain is opened and checked before nbdkit serves anything (in
 * .get_ready), so that a file that is no image, a wrong parent, a URL that
 * does not answer or a missing parent stops nbdkit at start-up with the
 * reason, as `dsktool serve` stops.
 * deflate= chooses the compressor of written blocks, as serve's --deflate
 * does: libdeflate[:1..12] (default DISKIMAGE_SERVE_DEFLATE) or zlib[:1..9].
 * write_compression= chooses when they are deflated, as serve's
 * --write-compression does (diskimage_set_write_form(); default
 * DISKIMAGE_SERVE_WRITE_FORM): blocks stored raw are deflated by the
 * plugin's maintenance thread once writes pause, and at the latest when
 * the image is closed.
 * Without -r, writes go to IMAGE (never to a parent).
 *
 * Everything about the disk comes from the library's disk view: its size,
 * byte reads and writes (partial sectors merged inside the library), block
 * status, zeroing.  Blocks no image holds are holes that read as zeros,
 * blocks stored as the all-zero block's form are zero; a zero request that
 * may trim leaves alone blocks that read as zeros already and punches the
 * others where the chain allows, one with NBD's no-hole flag writes the
 * zeros; a fast zero succeeds only where the range reads as zeros; trim is
 * advisory and changes nothing; FUA and flush make the written image
 * durable (diskimage_flush).  Every connection sees the others' writes, so
 * multi-conn is offered.  Files are the library's POSIX table, which holds
 * the same image locks as the tools, under the remote table: IMAGE and any
 * parent may be a URL (http://, https://, s3://), read only, so that a
 * remote base is served with nbdkit's own filters (retry, readahead,
 * cache) stacked on it.  A remote IMAGE is served read-only, as if -r had
 * been given.  insecure=, ca_file=, timeout=, retries=, readahead= and the
 * s3_* parameters set the remote table's options.
 */
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <nbdkit-plugin.h>

#include "diskimage/diskimage.h"
#include "diskimage/posix/diskimage_posix.h"
#include "diskimage/remote/diskimage_remote.h"

#define MAX_PARENTS 64
/* Runs asked of the library per extents request. */
#define MAX_EXTENTS 1024

/* names[0] is IMAGE, then its parents nearest first. */
static char *names[MAX_PARENTS + 1];
static int name_count;
/* The compressor of written blocks (deflate=). */
static const char *write_deflate = DISKIMAGE_SERVE_DEFLATE;
static char *deflate_owned;
/* When they are deflated (write_compression=, DISKIMAGE_WRITE_FORM_*);
 * DISKIMAGE_SERVE_WRITE_FORM unless given. */
static uint32_t write_form;
static int write_form_given;

/* The chain, opened by the first connection (writable unless nbdkit runs
 * with -r); its handle owns the parents.  The check at start-up opens and
 * closes it before nbdkit forks, so that no process nbdkit starts holds
 * the files. */
static pthread_mutex_t chain_lock = PTHREAD_MUTEX_INITIALIZER;
static diskimage_handle *chain;
static int chain_writable;

/* While a writable chain is open, a thread of the plugin's own does the
 * image's deferred work (diskimage_maintain()): flushes then share syncs
 * and hold up no write, and the journal moves into the block map beside
 * the writes.  maintainer_stop and maintainer_running are protected by
 * maintainer_lock. */
static pthread_t maintainer;
static int maintainer_running;
static int maintainer_stop;
static pthread_mutex_t maintainer_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t maintainer_wake = PTHREAD_COND_INITIALIZER;
/* How long the thread sleeps when nothing is left to do. */
#define MAINTAIN_PAUSE_NS 20000000L

/* The remote table's options; the strings are owned here. */
static diskimage_remote_options remote_options;
static char *remote_strings[4];

/* A local name made absolute (the server may change directory); a URL as
 * given. */
static char *image_path(const char *value) {
  if (!diskimage_remote_is_url(value)) return nbdkit_realpath(value);
  char *copy = strdup(value);
  if (copy == NULL) nbdkit_error("out of memory");
  return copy;
}

/* Sets a string option of the remote table from a parameter. */
static int remote_string(const char **field, char **owned, const char *value) {
  free(*owned);
  *owned = strdup(value);
  if (*owned == NULL) {
    nbdkit_error("out of memory");
    return -1;
  }
  *field = *owned;
  return 0;
}

/* The remote table's parameters: 0 when `key` is one and was set, -1 when
 * its value is wrong, 1 when `key` is not one of them. */
static int remote_config(const char *key, const char *value) {
  if (remote_options.version == 0) diskimage_remote_default_options(&remote_options);
  int flag;
  if (strcmp(key, "insecure") == 0 || strcmp(key, "s3_path_style") == 0) {
    flag = nbdkit_parse_bool(value);
    if (flag < 0) return -1;
    *(key[0] == 'i' ? &remote_options.insecure : &remote_options.s3_path_style) = flag;
    return 0;
  }
  if (strcmp(key, "timeout") == 0)
    return nbdkit_parse_uint32_t("timeout", value, &remote_options.timeout_seconds);
  if (strcmp(key, "retries") == 0)
    return nbdkit_parse_uint32_t("retries", value, &remote_options.retries);
  if (strcmp(key, "readahead") == 0) {
    const int64_t bytes = nbdkit_parse_size(value);
    if (bytes < 0) return -1;
    remote_options.readahead_bytes = (uint64_t)bytes;
    return 0;
  }
  if (strcmp(key, "ca_file") == 0) return remote_string(&remote_options.ca_file, &remote_strings[0], value);
  if (strcmp(key, "s3_endpoint") == 0)
    return remote_string(&remote_options.s3_endpoint, &remote_strings[1], value);
  if (strcmp(key, "s3_region") == 0) return remote_string(&remote_options.s3_region, &remote_strings[2], value);
  if (strcmp(key, "s3_profile") == 0)
    return remote_string(&remote_options.s3_profile, &remote_strings[3], value);
  return 1;
}

static int diskimage_config(const char *key, const char *value) {
  if (strcmp(key, "image") == 0) {
    if (names[0] != NULL) {
      nbdkit_error("image given twice");
      return -1;
    }
    names[0] = image_path(value);
    if (name_count == 0) name_count = 1;
    return names[0] == NULL ? -1 : 0;
  }
  if (strcmp(key, "parent") == 0) {
    if (name_count == MAX_PARENTS + 1) {
      nbdkit_error("more than %d parents", MAX_PARENTS);
      return -1;
    }
    if (name_count == 0) name_count = 1; /* IMAGE may come later */
    names[name_count] = image_path(value);
    if (names[name_count] == NULL) return -1;
    ++name_count;
    return 0;
  }
  if (strcmp(key, "deflate") == 0) {
    uint32_t codec;
    int32_t level;
    if (diskimage_parse_deflate(value, &codec, &level) == DISKIMAGE_ERR_NONE) {
      free(deflate_owned);
      deflate_owned = strdup(value);
      if (deflate_owned == NULL) {
        nbdkit_error("out of memory");
        return -1;
      }
      write_deflate = deflate_owned;
      return 0;
    }
    nbdkit_error("deflate=%s: %s", value, DISKIMAGE_DEFLATE_OPTION_TEXT);
    return -1;
  }
  if (strcmp(key, "write_compression") == 0) {
    write_form_given = diskimage_parse_write_form(value, &write_form) == DISKIMAGE_ERR_NONE;
    if (write_form_given) return 0;
    nbdkit_error("write_compression=%s: %s", value, DISKIMAGE_WRITE_FORM_OPTION_TEXT);
    return -1;
  }
  const int remote = remote_config(key, value);
  if (remote <= 0) return remote;
  nbdkit_error("unknown parameter '%s'", key);
  return -1;
}

static int diskimage_config_complete(void) {
  if (names[0] == NULL) {
    nbdkit_error("no image given: nbdkit diskimage IMAGE [parent=P]...");
    return -1;
  }
  if (remote_options.version == 0) diskimage_remote_default_options(&remote_options);
  if (diskimage_remote_configure(&remote_options) != 0) {
    nbdkit_error("the remote file table does not take these options");
    return -1;
  }
  diskimage_remote_install(diskimage_posix_files());
  diskimage_set_file_truncate(diskimage_remote_truncate_op(diskimage_posix_truncate));
  return 0;
}

static void *maintain_chain(void *image) {
  pthread_mutex_lock(&maintainer_lock);
  while (!maintainer_stop) {
    pthread_mutex_unlock(&maintainer_lock);
    int more = 0;
    const diskimage_error rc = diskimage_maintain(image, &more);
    pthread_mutex_lock(&maintainer_lock);
    /* A failed slice is tried again after the pause. */
    if (more && rc == DISKIMAGE_ERR_NONE) continue;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += MAINTAIN_PAUSE_NS;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    if (!maintainer_stop) pthread_cond_timedwait(&maintainer_wake, &maintainer_lock, &until);
  }
  pthread_mutex_unlock(&maintainer_lock);
  return NULL;
}

/* Without the thread the library keeps the journal's bound inside the
 * writes, as for any handle nobody maintains. */
static void start_maintainer(void) {
  maintainer_stop = 0;
  maintainer_running = pthread_create(&maintainer, NULL, maintain_chain, chain) == 0;
}

static void stop_maintainer(void) {
  if (!maintainer_running) return;
  pthread_mutex_lock(&maintainer_lock);
  maintainer_stop = 1;
  pthread_cond_signal(&maintainer_wake);
  pthread_mutex_unlock(&maintainer_lock);
  pthread_join(maintainer, NULL);
  maintainer_running = 0;
}

static void close_chain(void) {
  stop_maintainer();
  diskimage_close(chain); /* closes the parents too */
  chain = NULL;
}

/* Says why names[failed] did not open: the remote table's reason for a
 * URL, "in use" for a file another process writes, else the library's. */
static void open_failure(uint32_t failed) {
  const diskimage_error code = diskimage_last_error();
  const char *name = names[failed];
  const char *remote = diskimage_remote_is_url(name) ? diskimage_remote_last_error() : "";
  if (code == DISKIMAGE_ERR_WRONG_PARENT && (int)failed + 1 < name_count)
    nbdkit_error("cannot open %s with parent %s: %s (code %d)",
                 diskimage_remote_is_url(name) ? "the image" : name,
                 diskimage_remote_is_url(names[failed + 1]) ? "the parent given" : names[failed + 1],
                 diskimage_error_text(code), (int)code);
  else if (remote[0] != '\0')
    nbdkit_error("cannot open %s", remote);
  else if (diskimage_remote_is_url(name))
    nbdkit_error("cannot open the image: %s (code %d)", diskimage_error_text(code), (int)code);
  else if (diskimage_posix_open_in_use())
    nbdkit_error("cannot open %s: the file is in use by another process", name);
  else
    nbdkit_error("cannot open %s: %s (code %d)", name, diskimage_error_text(code), (int)code);
}

/* Opens the chain, every link checked, writable when asked, and requires
 * it complete.  A remote IMAGE, or one whose header does not allow
 * writing, is served read-only, as if -r had been given. */
static int open_chain(int writable) {
  if (diskimage_remote_is_url(names[0])) writable = 0;
  uint32_t failed = 0;
  chain = diskimage_open_chain((const char *const *)names, (uint32_t)name_count, writable,
                               DISKIMAGE_CHAIN_STRICT, &failed);
  if (chain == NULL && writable && failed == 0 && diskimage_last_error() == DISKIMAGE_ERR_READ_ONLY) {
    writable = 0;
    chain = diskimage_open_chain((const char *const *)names, (uint32_t)name_count, 0,
                                 DISKIMAGE_CHAIN_STRICT, &failed);
  }
  if (chain == NULL) {
    open_failure(failed);
    return -1;
  }
  const uint32_t last = (uint32_t)name_count - 1;
  if (diskimage_chain_link(chain, last) == DISKIMAGE_LINK_NOT_GIVEN) {
    nbdkit_error("%s is a difference image: give its parent with parent=P",
                 diskimage_remote_is_url(names[last]) ? "the farthest image" : names[last]);
    close_chain();
    return -1;
  }
  chain_writable = writable;
  uint32_t codec = DISKIMAGE_DEFLATE_LIBDEFLATE;
  int32_t level = 0;
  if (writable && diskimage_parse_deflate(write_deflate, &codec, &level) == DISKIMAGE_ERR_NONE)
    diskimage_set_write_deflate(chain, codec, level);
  uint32_t form = write_form;
  if (!write_form_given) diskimage_parse_write_form(DISKIMAGE_SERVE_WRITE_FORM, &form);
  if (writable) diskimage_set_write_form(chain, form);
  if (writable) start_maintainer();
  return 0;
}

/* Before serving: the chain opens and is complete, or nbdkit stops here
 * with the reason. */
static int diskimage_get_ready(void) {
  if (open_chain(0) != 0) return -1;
  close_chain();
  return 0;
}

static void diskimage_unload(void) {
  close_chain();
  for (int i = 0; i < name_count; ++i) free(names[i]);
  for (int i = 0; i < 4; ++i) free(remote_strings[i]);
  free(deflate_owned);
}

struct connection {
  int readonly;
};

static void *diskimage_open_connection(int readonly) {
  pthread_mutex_lock(&chain_lock);
  int rc = 0;
  /* The first connection opens the chain, writable unless nbdkit runs
   * with -r; later connections share it (can_write says which). */
  if (chain == NULL) rc = open_chain(!readonly);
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
  return (int64_t)diskimage_disk_size(chain);
}

static int diskimage_can_write(void *handle) {
  return !((struct connection *)handle)->readonly && chain_writable;
}
static int diskimage_can_trim(void *handle) { return diskimage_can_write(handle); }
static int yes(void *handle) {
  (void)handle;
  return 1;
}
static int diskimage_can_fua(void *handle) {
  (void)handle;
  return NBDKIT_FUA_NATIVE;
}

/* Reports the library's last error for a transfer that stopped at byte
 * `at`: the file table's words for it when it gave any (a remote read's
 * URL, cause and attempts), else the code's. */
static int library_failure(const char *what, uint64_t at) {
  const diskimage_error code = diskimage_last_error();
  const char *detail = diskimage_last_error_detail();
  nbdkit_error("%s failed at sector %" PRIu64 ": %s (code %d)", what, at / DISKIMAGE_SECTOR_SIZE,
               detail[0] != '\0' ? detail : diskimage_error_text(code), (int)code);
  nbdkit_set_error(code == DISKIMAGE_ERR_SECTOR_BEYOND_END ? ENOSPC : EIO);
  return -1;
}

/* Makes everything written durable when the client asks (FUA). */
static int commit_if_asked(uint32_t flags) {
  if ((flags & NBDKIT_FLAG_FUA) == 0 || !chain_writable) return 0;
  if (diskimage_flush(chain) == DISKIMAGE_ERR_NONE) return 0;
  return library_failure("commit", 0);
}

static int diskimage_pread_plugin(void *handle, void *buf, uint32_t count, uint64_t offset,
                                  uint32_t flags) {
  (void)handle;
  (void)flags;
  const uint64_t done = diskimage_pread(chain, buf, count, offset);
  return done == count ? 0 : library_failure("read", offset + done);
}

static int diskimage_pwrite_plugin(void *handle, const void *buf, uint32_t count,
                                   uint64_t offset, uint32_t flags) {
  (void)handle;
  const uint64_t done = diskimage_pwrite(chain, buf, count, offset);
  if (done != count) return library_failure("write", offset + done);
  return commit_if_asked(flags);
}

static int diskimage_flush_plugin(void *handle, uint32_t flags) {
  (void)handle;
  (void)flags;
  if (!chain_writable || diskimage_flush(chain) == DISKIMAGE_ERR_NONE) return 0;
  return library_failure("flush", 0);
}

/* True when the whole range reads as zeros already. */
static int reads_as_zeroes(uint64_t offset, uint64_t length) {
  diskimage_extent runs[MAX_EXTENTS];
  const uint64_t end = offset + length;
  while (offset < end) {
    const uint32_t n = diskimage_block_status(chain, offset, end - offset, 0, runs, MAX_EXTENTS);
    if (n == 0) return 0;
    for (uint32_t k = 0; k < n; ++k) {
      if ((runs[k].flags & DISKIMAGE_EXTENT_ZERO) == 0) return 0;
      offset = runs[k].offset + runs[k].length;
    }
  }
  return 1;
}

static int diskimage_zero(void *handle, uint32_t count, uint64_t offset, uint32_t flags) {
  (void)handle;
  if ((flags & NBDKIT_FLAG_FAST_ZERO) != 0) {
    if (!reads_as_zeroes(offset, count)) {
      nbdkit_set_error(ENOTSUP);
      return -1;
    }
    return commit_if_asked(flags);
  }
  const uint32_t punch = (flags & NBDKIT_FLAG_MAY_TRIM) != 0 ? DISKIMAGE_ZERO_PUNCH : 0;
  const uint64_t done = diskimage_pwrite_zeroes(chain, count, offset, punch);
  if (done != count) return library_failure("zero", offset + done);
  return commit_if_asked(flags);
}

/* Advisory: the blocks stay as they are. */
static int diskimage_trim(void *handle, uint32_t count, uint64_t offset, uint32_t flags) {
  (void)handle;
  (void)count;
  (void)offset;
  return commit_if_asked(flags);
}

static int diskimage_extents(void *handle, uint32_t count, uint64_t offset, uint32_t flags,
                             struct nbdkit_extents *extents) {
  (void)handle;
  diskimage_extent runs[MAX_EXTENTS];
  const uint32_t max = (flags & NBDKIT_FLAG_REQ_ONE) != 0 ? 1 : MAX_EXTENTS;
  const uint32_t n = diskimage_block_status(chain, offset, count, 0, runs, max);
  if (n == 0) return library_failure("block status", offset);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t type = ((runs[k].flags & DISKIMAGE_EXTENT_HOLE) ? NBDKIT_EXTENT_HOLE : 0) |
                          ((runs[k].flags & DISKIMAGE_EXTENT_ZERO) ? NBDKIT_EXTENT_ZERO : 0);
    if (nbdkit_add_extent(extents, runs[k].offset, runs[k].length, type) != 0) return -1;
  }
  return 0;
}

static struct nbdkit_plugin plugin = {
    .name = "diskimage",
    .longname = "disk image chain plugin",
    .version = "1",
    .description = "serves a disk image and its parent chain",
    .unload = diskimage_unload,
    .config = diskimage_config,
    .config_complete = diskimage_config_complete,
    .get_ready = diskimage_get_ready,
    .magic_config_key = "image",
    .open = diskimage_open_connection,
    .close = diskimage_close_connection,
    .get_size = diskimage_get_size,
    .can_write = diskimage_can_write,
    .can_flush = yes,
    .can_trim = diskimage_can_trim,
    .can_zero = yes,
    .can_fast_zero = yes,
    .can_fua = diskimage_can_fua,
    .can_multi_conn = yes,
    .can_extents = yes,
    .pread = diskimage_pread_plugin,
    .pwrite = diskimage_pwrite_plugin,
    .flush = diskimage_flush_plugin,
    .trim = diskimage_trim,
    .zero = diskimage_zero,
    .extents = diskimage_extents,
    .errno_is_preserved = 0,
};

/* The help, with the defaults the libraries give (filled in when the
 * plugin is loaded, before nbdkit reads the plugin's description). */
static char config_help[2048];

/* "16M" for 16 MiB: sizes as readahead= takes them. */
static void size_text(char *out, size_t room, uint64_t bytes) {
  static const struct {
    char unit;
    int shift;
  } units[] = {{'G', 30}, {'M', 20}, {'K', 10}};
  for (size_t i = 0; i < sizeof units / sizeof units[0]; ++i)
    if (bytes != 0 && bytes % ((uint64_t)1 << units[i].shift) == 0) {
      snprintf(out, room, "%" PRIu64 "%c", bytes >> units[i].shift, units[i].unit);
      return;
    }
  snprintf(out, room, "%" PRIu64, bytes);
}

__attribute__((constructor)) static void describe_parameters(void) {
  diskimage_remote_options defaults;
  diskimage_remote_default_options(&defaults);
  char readahead[32];
  size_text(readahead, sizeof readahead, defaults.readahead_bytes);
  snprintf(config_help, sizeof config_help,
           "image=IMAGE      (required) the image to serve: a file or an http://,\n"
           "                 https:// or s3:// URL (served read-only)\n"
           "parent=P         its parent (a file or URL); repeat from the nearest to\n"
           "                 the farthest\n"
           "deflate=C[:L]    compressor of written blocks: libdeflate[:1..12] (default\n"
           "                 %s) or zlib[:1..9] (zlib:9 writes the streams\n"
           "                 whole-image packing writes)\n"
           "write_compression=auto|level|fast  when written blocks are deflated:\n"
           "                 level, each before its write is acknowledged; fast, in the\n"
           "                 background once writes pause, and at the latest when the\n"
           "                 image is closed; auto, in the background only while\n"
           "                 deflating them would be over half of the server's processor\n"
           "                 time (default %s)\n"
           "insecure=true    for https:// images: do not verify certificates\n"
           "ca_file=FILE     for https:// images: trust this PEM file's authorities\n"
           "timeout=SECONDS  for URLs: seconds one request may take (default %" PRIu32 ")\n"
           "retries=N        for URLs: attempts after the first (default %" PRIu32 ")\n"
           "readahead=SIZE   for URLs: bytes fetched ahead of a sequential reader\n"
           "                 (default %s; 0 for none)\n"
           "s3_endpoint=URL  for s3:// images: an S3-compatible server\n"
           "s3_region=R      for s3:// images: the signing region\n"
           "s3_path_style=true  for s3:// images: the bucket in the path\n"
           "s3_profile=P     for s3:// images: the ~/.aws/credentials profile",
           DISKIMAGE_SERVE_DEFLATE, DISKIMAGE_SERVE_WRITE_FORM, defaults.timeout_seconds,
           defaults.retries, readahead);
  plugin.config_help = config_help;
}

NBDKIT_REGISTER_PLUGIN(plugin)
