/*
 * md5.h -- MD5 message digest (RFC 1321), computed incrementally.
 *
 * The result depends only on the concatenation of all md5_update() calls,
 * however the input is split.  Usable from C and C++.
 */
#ifndef DISKIMAGE_MD5_H
#define DISKIMAGE_MD5_H

#include <stddef.h>
#include <stdint.h>

/* The digest is compiled into libdiskimage (and into the tools) and never
 * exported from the shared library.  Its link names carry a prefix of their
 * own, so that a host with an md5_init() of its own can still link the
 * static archive: the library keeps calling its own digest.  The prefix is
 * not "diskimage_", which the shared library's version script exports. */
#define md5_init dskimg_md5_init
#define md5_update dskimg_md5_update
#define md5_final dskimg_md5_final

#ifdef __cplusplus
extern "C" {
#endif

/** Digest state: chaining words, bytes absorbed, the chunk being filled. */
typedef struct md5_context {
  uint32_t state[4];  /**< the four chaining words A, B, C, D */
  uint32_t count[2];  /**< bytes absorbed: low and high 32-bit halves */
  uint8_t buffer[64]; /**< partial chunk; count mod 64 bytes are valid */
} md5_context;

/** Starts a digest: RFC 1321's initial chaining values, count 0. */
void md5_init(md5_context *context);

/** Absorbs `length` bytes. */
void md5_update(md5_context *context, const void *bytes, size_t length);

/** Pads, writes the 16-byte digest, and leaves the context spent: call
 *  md5_init() before using it again. */
void md5_final(uint8_t digest[16], md5_context *context);

#ifdef __cplusplus
}
#endif

#endif /* DISKIMAGE_MD5_H */
