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
 * fails the read that sees it, it never mixes two versions.  Connection
 * errors, timeouts and 5xx answers are retried with back-off; 4xx answers
 * fail at once.  Any number of threads may read one file at once.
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
   *  default 30; 0 means no limit. */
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

/** Why the last remote open or read on this thread failed, in words that
 *  name the URL without credentials or query ("https://host/disk.img: HTTP
 *  404 Not Found"), or "" when it succeeded.  Valid until the thread's next
 *  remote call. */
const char *diskimage_remote_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* DISKIMAGE_REMOTE_DISKIMAGE_REMOTE_H */
