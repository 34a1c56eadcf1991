/*
 * diskimage_remote.h -- read-only file operations for images on web servers
 * and in object storage, for libdiskimage.
 *
 * The library does no file I/O of its own (diskimage.h).  This companion
 * table opens names that are URLs and hands every other name to a fallback
 * table (normally diskimage_posix_files()), so one process can hold a
 * remote base image and local difference images above it:
 *
 *   diskimage_remote_options options;
 *   diskimage_remote_default_options(&options);
 *   diskimage_remote_configure(&options);
 *   diskimage_remote_install(diskimage_posix_files());
 *
 * Names.  "http://...", "https://..." and "s3://bucket/key" are remote;
 * anything else goes to the fallback.  A remote name opens only in mode
 * "rb": "rb+" and "wb" fail (diskimage_remote_last_error() says why), so
 * nothing is ever written to a remote object.
 *
 * Transfers.  Reads are HTTP range requests over kept-alive connections.
 * Neighbouring reads are served from one range; a sequential stream of
 * reads is fetched ahead, within options.readahead_bytes per stream.  At
 * open the object's size and its ETag (or Last-Modified) are taken, and
 * every later range carries If-Match: an object that changes while open
 * fails the read that sees it, it never mixes two versions.  Bodies are
 * taken as sent: requests say "Accept-Encoding: identity", and a 206 whose
 * Content-Encoding is not identity, or whose Content-Length is not the
 * length of its Content-Range, is a protocol error (tried once more, then
 * a failure naming it).  Any number of threads may read one file at once.
 *
 * Failures and time.  Connection errors, timeouts, 5xx, 408 and 429
 * answers are retried with back-off doubling from 100 ms to 5 s, or after
 * the server's Retry-After when that is longer; other 4xx answers fail at
 * once.  With T = options.timeout_seconds and R = options.retries:
 *   - one request (connecting included) ends after T seconds, and sooner
 *     when it moves under 1 KiB/s for T seconds (a stall or a trickle);
 *   - one read -- every attempt, back-off and Retry-After wait of it --
 *     ends within T x (R + 1) seconds, however many bytes a trickle moves
 *     (an attempt that moved bytes restarts the count of retries, never
 *     this budget); a Retry-After beyond what is left of it fails the read
 *     at once;
 *   - after a read fails, the file's reads fail at once with the same
 *     reason for as long as the failed one took (at least a second), so a
 *     caller reading many blocks ends within one budget, not one per block.
 * So a dead, stalled or trickling server ends any command that reads it
 * within about 2 x T x (R + 1) seconds (the open's probe, then one read).
 * The message of a failure names the URL, the cause and the attempts:
 * "http://host/disk.img: HTTP 500 Internal Server Error after 6 attempts".
 *
 * Redirects.  Followed up to 8 times; an https:// URL follows https://
 * locations only (http to https is fine).  A signed s3:// request follows
 * none: its signature and session token are never sent anywhere but the
 * address they were made for.
 *
 * Security.  TLS certificates and host names are verified unless
 * options.insecure is set.  Proxies come from the usual environment
 * variables (http_proxy, https_proxy, all_proxy, no_proxy) and credentials
 * for http(s) from the URL or ~/.netrc, as for curl; the environment is
 * read when a file opens and holds for all its requests.  s3:// requests are signed (AWS
 * Signature Version 4) with credentials from AWS_ACCESS_KEY_ID /
 * AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN or the profile (AWS_PROFILE,
 * else "default") of ~/.aws/credentials.  No text this library produces
 * holds a credential, a signature or a URL's user information or query.
 *
 * Plain C; link libdiskimage_remote (and libcurl) beside libdiskimage.
 */
#ifndef DISKIMAGE_REMOTE_DISKIMAGE_REMOTE_H
#define DISKIMAGE_REMOTE_DISKIMAGE_REMOTE_H

#include <stddef.h>
#include <stdint.h>

#include "diskimage/diskimage.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Settings for every remote file opened after diskimage_remote_configure(). */
typedef struct diskimage_remote_options {
  /** Set by diskimage_remote_default_options(); 1 for this layout. */
  uint32_t version;
  /** Non-zero: do not verify TLS certificates or host names. */
  int insecure;
  /** A PEM file of certificate authorities to trust instead of the
   *  system's, or NULL. */
  const char *ca_file;
  /** Seconds one request may take from connecting to its last byte before
   *  it counts as failed (and is retried, from the first byte missing);
   *  also the low-speed window, and with `retries` the budget of one read
   *  (see "Failures and time" above); default 30; 0 means no limit. */
  uint32_t timeout_seconds;
  /** Attempts after the first for a request that failed in a way worth
   *  retrying; default 5, with back-off doubling from 100 ms to 5 s. */
  uint32_t retries;
  /** Bytes a sequential reader of one file may have fetched ahead;
   *  default 16 MiB.  0 turns read-ahead off.  Read-ahead comes in ranges
   *  of 3/4 of this, so a full sequential read takes about 4/3 x size /
   *  readahead_bytes requests, also when several threads read one file as
   *  interleaved sequential streams.  Bytes fetched ahead are kept until
   *  read, within 16 x this per file (read-ahead waits beyond 4 x this);
   *  of bytes already read a file keeps at most max(8 MiB, 2 x this +
   *  8 MiB). */
  uint64_t readahead_bytes;
  /** For s3:// names: the endpoint, e.g. "http://127.0.0.1:4568" for an
   *  S3-compatible server, or NULL for AWS itself. */
  const char *s3_endpoint;
  /** For s3:// names: the region that signs requests; NULL takes
   *  AWS_REGION / AWS_DEFAULT_REGION, else "us-east-1". */
  const char *s3_region;
  /** For s3:// names: non-zero addresses the bucket in the path
   *  (endpoint/bucket/key) instead of the host (bucket.endpoint/key).
   *  Path-style is used anyway for an endpoint given as an IP address and
   *  for a bucket name with a '.'. */
  int s3_path_style;
  /** For s3:// names: the profile of the shared credentials file
   *  (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials), used instead
   *  of the AWS_ACCESS_KEY_ID variables; NULL takes those variables, else
   *  the profile AWS_PROFILE, else "default".  No credentials anywhere:
   *  requests go unsigned, as for a public object. */
  const char *s3_profile;
} diskimage_remote_options;

/** Fills `options` with the defaults above. */
void diskimage_remote_default_options(diskimage_remote_options *options);

/** Copies `options` (strings included) for the opens that follow; files
 *  already open keep the settings they were opened with.  Returns 0, or -1
 *  when the layout version is unknown. */
int diskimage_remote_configure(const diskimage_remote_options *options);

/** Non-zero when `name` is a URL this table opens itself. */
int diskimage_remote_is_url(const char *name);

/** The table: remote names here, other names passed to `fallback`'s
 *  operations (which must stay valid while files are open).  `fallback` may
 *  be NULL, and then only remote names open.  The table is static; a new
 *  call replaces the fallback for later opens. */
const diskimage_file_interface *diskimage_remote_files(const diskimage_file_interface *fallback);

/** Installs the table: diskimage_set_file_interface(diskimage_remote_files(fallback)). */
void diskimage_remote_install(const diskimage_file_interface *fallback);

/** The table's truncate operation, for diskimage_set_file_truncate(): a
 *  file of the fallback opened from now on is cut by `fallback_truncate`,
 *  which must understand the fallback's files; a remote object is never
 *  cut (the operation fails).  NULL gives NULL.  diskimage_remote_files()
 *  forgets it, as the next fallback may be another table: call this after
 *  that, e.g.
 *    diskimage_remote_install(diskimage_posix_files());
 *    diskimage_set_file_truncate(diskimage_remote_truncate_op(diskimage_posix_truncate)); */
diskimage_truncate_fn diskimage_remote_truncate_op(diskimage_truncate_fn fallback_truncate);

/** Why the last remote open or read on this thread failed, in words that
 *  name the URL without credentials or query ("https://host/disk.img: HTTP
 *  404 Not Found", "http://host/disk.img: HTTP 500 Internal Server Error
 *  after 6 attempts"), or "" when it succeeded.  Valid until the thread's
 *  next remote call.  The same text reaches the library's
 *  diskimage_last_error_detail() for the failure it causes there. */
const char *diskimage_remote_last_error(void);

/** Copies `text` into `buffer` (at most `size` bytes, NUL included) with
 *  every URL in it shown without user information, query and fragment:
 *  "see http://user:pw@host/a.img?sig=X" becomes "see http://host/a.img".
 *  A URL is any "scheme://" run up to the next blank or quote, known scheme
 *  or not.  Returns the length of the whole result, as snprintf does; the
 *  one rule every message, JSON field, repr and log line of this project
 *  uses for names. */
size_t diskimage_remote_redact(const char *text, char *buffer, size_t size);

/** Ends every remote transfer: those in progress stop within about a
 *  second (read-ahead, retries and back-off waits included), and every
 *  remote read or open after it fails at once ("...: the transfer was
 *  stopped").  For a host that is shutting down (a server on SIGTERM); it
 *  cannot be undone.  Safe from any thread and from a signal handler. */
void diskimage_remote_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* DISKIMAGE_REMOTE_DISKIMAGE_REMOTE_H */
