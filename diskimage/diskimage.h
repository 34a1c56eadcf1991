/*
 * diskimage.h -- compact hard-disk images, served sector by sector.
 *
 * An image file holds the 512-byte sectors of one hard disk of a given
 * geometry (cylinders x heads x sectors per track), cut into blocks of a
 * fixed number of sectors.  Each block is stored either raw or as a raw
 * deflate stream, wherever in the file it was appended; a block map right
 * after the header says where each block lives and how long its stored form
 * is.  A difference image names a parent image by the parent's MD5: blocks
 * the child does not hold are read from the parent chain, and writes only
 * ever go to the child.
 *
 * File layout (every integer big-endian).  docs/format.md describes it in
 * full, with the write-ahead journal's records; the code that knows it is
 * diskimage/format.{h,cpp}, and tools ask through the inspection calls
 * below (diskimage_get_layout() and the checks) instead of computing
 * offsets.
 *
 *   offset 0           76 bytes   header (see diskimage_header); its length
 *                                 field L says where the map starts: the
 *                                 writer stores 76, a reader accepts any
 *                                 L >= 76 and skips bytes 76 to L-1
 *   offset L           8 x N      block map, one 64-bit entry per block:
 *                                 bits 0-43 file offset of the stored form,
 *                                 bits 44-63 its length in bytes;
 *                                 all zero = block not in this file
 *   L + 8 x N          8 bytes    end-of-list cookie "EndOfLis"
 *   then                          stored blocks, in the order first stored
 *
 * A stored length equal to the block's byte size means raw data
 * (diskimage_stored_is_raw()); a shorter length (zlib images only) is a raw
 * deflate stream (RFC 1951, no zlib header) that inflates to exactly one
 * block.
 *
 * The library does no file I/O of its own.  The host installs its file
 * operations with diskimage_set_file_interface() before any other call.
 *
 * The last error.  Failures are result codes, and the library never
 * prints.  The last error (diskimage_last_error()) is kept per thread: each
 * thread sees the codes of its own calls.  This is the one statement of who
 * writes it; a call's description below says "records" for the codes it
 * leaves there:
 *   - an operation that returns a code resets the last error at entry and
 *     leaves that code there when it returns;
 *   - one that returns a handle, a pointer or a count resets it at entry
 *     and, when it returns NULL or a short count, leaves the reason there;
 *   - the exceptions say so in their own words: diskimage_get_header() and
 *     diskimage_disk_size() record only a failure; "records nothing" calls
 *     (the option parser, the inspection and decoding calls, the chain
 *     queries) and diskimage_set_file_interface(), diskimage_close() and
 *     diskimage_close_all() never touch it.
 *
 * Threads: every operation may be called from any thread.  Any number of
 * threads may read one handle at once, and they run in parallel: no lock is
 * held while a block is inflated or while the host's read runs, only a
 * readers' share of the handle's lock.  Writes of one handle store one at
 * a time, and reads go on beside them: a write merges, deflates and writes
 * its blocks' new forms holding no share of the reads' lock, and keeps
 * reads out only while it makes the map name them, a moment per run of
 * blocks (it waits for the reads in progress on that handle, and on its
 * children, which read through it).  A read sees each block as it was
 * before a write or after it, never part of one.  A write deflates the
 * blocks it covers whole before it takes its turn, so that several writes
 * of one handle deflate at once.  A change of the cache size has the handle
 * to itself.  Opening and closing
 * wait for the calls in progress on every handle; a handle must not be closed
 * while another thread still means to use it or a child of it (a call that
 * begins after the close sees a handle that is not live).  The host's file
 * operations may therefore be called from several threads at once, on the
 * same file too, always with explicit offsets; they must be safe for that.
 * diskimage_compress(), diskimage_compress_with_options(), diskimage_write()
 * and diskimage_pwrite() may spread deflate work over worker threads of the
 * library's own, but every call of the host's file operations and of the
 * progress callback happens on the thread that called the library.
 *
 * This header is plain C and may be included from C or C++.
 */
#ifndef DISKIMAGE_DISKIMAGE_H
#define DISKIMAGE_DISKIMAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with every symbol hidden; what this header declares
 * is its interface, so every declaration below is visible (and the shared
 * library's version script exports the diskimage_* names of it). */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* ------------------------------------------------------------------------ */
/* Constants                                                                  */
/* ------------------------------------------------------------------------ */

/** Bytes per sector, everywhere; there is no per-image sector size. */
#define DISKIMAGE_SECTOR_SIZE 512u
/** Bytes of the header's fields, and the header length the writer stores.
 *  The block map starts at the stored length, which may be larger. */
#define DISKIMAGE_HEADER_SIZE 76u
/** Format version written by diskimage_create(). */
#define DISKIMAGE_VERSION 1u
/** Largest block size in sectors (2047 x 512 still fits the 20-bit length). */
#define DISKIMAGE_MAX_BLOCK_SECTORS 2047u

/** Header flag: blocks absent from this file come from a parent image. */
#define DISKIMAGE_FLAG_HAS_PARENT 0x1u
/** Header flag: the image may be opened for writing. */
#define DISKIMAGE_FLAG_WRITABLE 0x2u
/** Header flag: the image data has been written since its md5 was made, so
 *  the stored digest no longer describes it.  Set by the library before the
 *  first data a handle writes reaches the file; cleared when the digest is
 *  made again. */
#define DISKIMAGE_FLAG_MODIFIED 0x4u

/** Header flag: the image carries a write-ahead journal (see "Durability"
 *  below).  Set by the library before the first record a handle writes;
 *  a reader that does not know it sees the image as of its last journal flush. */
#define DISKIMAGE_FLAG_JOURNAL 0x8u

/* The header's compression field: how this image stores its blocks.  Not
 * to be confused with DISKIMAGE_DEFLATE_* below, which chooses the codec
 * that writes the deflate streams of a zlib image: DISKIMAGE_COMPRESSION_ZLIB
 * is 1 and DISKIMAGE_DEFLATE_ZLIB is 0, and the two never mix. */
/** Compression value: every block is stored raw. */
#define DISKIMAGE_COMPRESSION_NONE 0u
/** Compression value: blocks are raw deflate streams where that is shorter. */
#define DISKIMAGE_COMPRESSION_ZLIB 1u

/* ------------------------------------------------------------------------ */
/* Result codes.  The numbers are part of the interface: tools print them.   */
/* ------------------------------------------------------------------------ */

typedef enum diskimage_error {
  /** Success. */
  DISKIMAGE_ERR_NONE = 0,
  /** The file operation an operation needs (open; read or write for the
   *  header) is not installed. */
  DISKIMAGE_ERR_NO_FILE_INTERFACE = 1,
  /** An allocation failed, or a codec failed to get memory at set-up. */
  DISKIMAGE_ERR_NO_MEMORY = 2,
  /** A null file handle reached the header codec, the block map is not
   *  followed by the end-of-list cookie, or the header or block map holds
   *  values the library cannot use safely (see diskimage_open()). */
  DISKIMAGE_ERR_BAD_FILE = 3,
  /** A handle is null or not live; a required argument is absent; a header
   *  template fails validation; a sector's block is in no image of the chain. */
  DISKIMAGE_ERR_BAD_ARGUMENT = 4,
  /** The file does not begin with the signature "PkdDrive". */
  DISKIMAGE_ERR_NOT_AN_IMAGE = 5,
  /** A file name is absent; opening in mode "rb" or "rb+" failed; or whole-
   *  image compression could not open its source or its parent image. */
  DISKIMAGE_ERR_CANNOT_OPEN = 6,
  /* 7 is never produced. */
  /** A writable open of an image whose header lacks DISKIMAGE_FLAG_WRITABLE. */
  DISKIMAGE_ERR_READ_ONLY = 8,
  /** A read transferred fewer bytes than requested, or a block could not be
   *  gathered for a sector write. */
  DISKIMAGE_ERR_READ_FAILED = 9,
  /** A write transferred fewer bytes than requested. */
  DISKIMAGE_ERR_WRITE_FAILED = 10,
  /** The compressor or decompressor refused to initialise (not for memory). */
  DISKIMAGE_ERR_CODEC_SETUP = 11,
  /** The parent given at open does not match the image. */
  DISKIMAGE_ERR_WRONG_PARENT = 12,
  /** A sector lies in a block at or beyond the image's total block count. */
  DISKIMAGE_ERR_SECTOR_BEYOND_END = 13,
  /** The decompressor failed to reset, or a stored block did not decode to
   *  exactly one block. */
  DISKIMAGE_ERR_INFLATE_FAILED = 14,
  /** The compressor failed to reset before compressing a block. */
  DISKIMAGE_ERR_DEFLATE_FAILED = 15,
  /** Opening in mode "wb" failed at creation, or the freshly created image
   *  failed to open during whole-image compression. */
  DISKIMAGE_ERR_CANNOT_CREATE = 16
} diskimage_error;

/* ------------------------------------------------------------------------ */
/* The header                                                                 */
/* ------------------------------------------------------------------------ */

/**
 * The decoded 76-byte header.  On disk: the signature "PkdDrive" (offset 0),
 * then the nine 32-bit fields below in this order (offsets 8 to 43), then
 * md5 (44) and parent_md5 (60).
 */
typedef struct diskimage_header {
  uint32_t length;       /**< header length; the writer always stores 76 */
  uint32_t version;      /**< format version; creation stores 1 */
  uint32_t flags;        /**< DISKIMAGE_FLAG_*; other bits kept unchanged */
  uint32_t compression;  /**< DISKIMAGE_COMPRESSION_NONE or _ZLIB */
  uint32_t block_size;   /**< sectors per block, 1 to 2047 */
  uint32_t total_blocks; /**< ceil(cylinders x heads x sectors / block_size) */
  uint32_t cylinders;    /**< drive geometry */
  uint32_t heads;        /**< drive geometry */
  uint32_t sectors;      /**< sectors per track */
  uint8_t md5[16];       /**< MD5 of the image data: blocks 0, 1, ... in
                              order, each a full block, as packed */
  uint8_t parent_md5[16];/**< the parent's md5; all zero without a parent */
} diskimage_header;

/* ------------------------------------------------------------------------ */
/* File access: the host's four operations                                    */
/* ------------------------------------------------------------------------ */

/** An open file of the host's; the library only passes it back. */
typedef struct diskimage_file diskimage_file;

/**
 * The operations the host installs.  Offsets are absolute from the start of
 * the file; the library never relies on a current position.  A transfer
 * succeeds only when the returned count equals the requested count.
 */
typedef struct diskimage_file_interface {
  /** Opens `name`.  The library passes exactly three modes: "rb" (existing
   *  file, read only), "rb+" (existing file, read and write) and "wb"
   *  (create or truncate, write).  Returns NULL on failure. */
  diskimage_file *(*open)(const char *name, const char *mode);
  /** Closes a file that open returned. */
  void (*close)(diskimage_file *file);
  /** Reads up to `count` bytes at `offset` into `buffer`; returns the number
   *  of bytes actually read. */
  uint32_t (*read)(diskimage_file *file, uint64_t offset, uint32_t count,
                   void *buffer);
  /** Writes `count` bytes from `buffer` at `offset`; returns the number of
   *  bytes actually written. */
  uint32_t (*write)(diskimage_file *file, uint64_t offset, uint32_t count,
                    const void *buffer);
  /** Optional (NULL: absent).  Returns 0 once every byte written to `file`
   *  so far is on stable storage (fdatasync), non-zero when that failed.
   *  A table written for the four operations above ({open, close, read,
   *  write}) leaves it NULL; its writes still survive a process kill, but
   *  diskimage_flush() then cannot wait for the disk, so a power loss may
   *  lose flushed data. */
  int (*sync)(diskimage_file *file);
} diskimage_file_interface;

/**
 * Installs the host's file operations: copies the pointers of `table`
 * (which need not outlive the call), or with NULL makes all of them absent.
 * May be called again at any time; handles opened earlier keep their files,
 * which the new operations must understand.  Does not touch the last error.
 */
void diskimage_set_file_interface(const diskimage_file_interface *table);

/**
 * An optional sixth operation, installed apart from the table so that the
 * table keeps its size: sets the length of `file` (opened "rb+" or "wb")
 * to `length` bytes, as ftruncate does, and returns 0, or non-zero when
 * that failed (the file is then as it was).  The library only ever
 * shortens a file, and only past every byte the image still references:
 * a writable image whose writes left dead space is packed and cut after
 * its data at close, and by diskimage_maintain() once its writes pause
 * (see "Durability").  Without it an image file never gets shorter.
 */
typedef int (*diskimage_truncate_fn)(diskimage_file *file, uint64_t length);

/**
 * Installs the truncate operation for the files of the table installed
 * now (NULL: absent).  diskimage_set_file_interface() makes it absent
 * again, as a new table's files are not this operation's to cut: install
 * it after the table.  Does not touch the last error.
 */
void diskimage_set_file_truncate(diskimage_truncate_fn truncate);

/** The code recorded by the most recent operation that records one. */
diskimage_error diskimage_last_error(void);

/**
 * For the host's file operations: says why the operation failing now on
 * the calling thread failed, in words that name the file ("https://host/
 * disk.img: HTTP 500 Internal Server Error after 6 attempts").  The library
 * keeps the text as the detail of the failure it records next on this
 * thread; an operation that resets the last error drops it.  NULL clears
 * it.  Records nothing itself.
 */
void diskimage_set_file_error(const char *text);

/**
 * Why the calling thread's last error happened, in the file operations'
 * own words, when a failed file operation gave them (see
 * diskimage_set_file_error(); the remote table of diskimage_remote.h does,
 * for every failed open and read); "" otherwise.  A host prints it in
 * place of diskimage_error_text() of the code when it is not empty.  Valid
 * until the thread's next library call.
 */
const char *diskimage_last_error_detail(void);

/**
 * A result code in words: lower case, no final full stop, e.g. "the
 * image's parent digest does not match" for WRONG_PARENT; "unknown error"
 * for a number that is no code.  The text is static and never changes for
 * a code, so hosts may print it beside the number.  Records nothing.
 */
const char *diskimage_error_text(int code);

/* ------------------------------------------------------------------------ */
/* Images                                                                     */
/* ------------------------------------------------------------------------ */

/** An open image.  Opaque; valid from diskimage_open() to diskimage_close(). */
typedef struct diskimage_handle diskimage_handle;

/**
 * Creates an empty image file: header, all-zero block map, cookie.  The
 * file is exactly 76 + 8 x total_blocks + 8 bytes long; an existing file is
 * truncated.
 *
 * From `templ` it takes flags, compression, block_size, cylinders, heads,
 * sectors, md5 and parent_md5; length, version and total_blocks are
 * replaced.  `templ` itself is not modified.
 *
 * Returns and records: NONE; NO_FILE_INTERFACE (no open operation);
 * CANNOT_OPEN (no name); BAD_ARGUMENT (no template, has-parent flag with an
 * all-zero parent_md5, compression above 1, block_size 0 or above 2047, a
 * zero in the geometry, or a geometry whose sector count plus block_size - 1
 * does not fit in 32 bits; no file is created); CANNOT_CREATE (open "wb"
 * failed); WRITE_FAILED (a short write; the partial file stays).
 */
diskimage_error diskimage_create(const char *name,
                                 const diskimage_header *templ);

/**
 * Opens an image, read-only ("rb") or, with `writable` non-zero, for reading
 * and writing ("rb+").  `parent`, when not NULL, must be a live handle whose
 * md5 equals this image's parent_md5, and this image must carry the
 * has-parent flag.  The parent is not owned: close the child first (closing
 * a parent detaches it from its live children, whose absent blocks then fail
 * to read with BAD_ARGUMENT).  An image declaring a parent may be opened
 * without one; its absent blocks then cannot be read.  In an image that
 * declares no parent, blocks it does not hold read as zeros.
 *
 * Returns the handle, or NULL with the reason in the last error:
 * NO_FILE_INTERFACE; CANNOT_OPEN (no name, or open failed);
 * BAD_ARGUMENT (parent not a live handle); READ_FAILED (file shorter than
 * its header or map); NOT_AN_IMAGE; READ_ONLY (writable asked, flag absent);
 * WRONG_PARENT; NO_MEMORY; CODEC_SETUP; BAD_FILE (no cookie after the map,
 * or a header or map the library cannot use safely: block_size 0 or above
 * 2047, compression above 1, header length below 76, a map larger than
 * 4 GiB, or a map entry with offset 0 but non-zero length, an offset inside
 * the header, map or cookie, a length of 0 or above the block's byte size,
 * or, in an uncompressed image, any length other than the block's byte
 * size).  A failed open releases everything and closes its file.
 */
diskimage_handle *diskimage_open(const char *name, int writable,
                                 diskimage_handle *parent);

/**
 * Closes an image and releases everything it owns.  NULL or a handle that
 * is not live is ignored.  Never touches the last error.  A parent stays
 * open; its owner closes it.  A writable handle is flushed first
 * (diskimage_flush()); a host that must know whether that flush succeeded
 * calls diskimage_flush() itself before closing.  A handle that wrote is
 * then compacted, and its file cut after its data, when the host installed
 * a truncate operation (see "Durability", "Space").
 */
void diskimage_close(diskimage_handle *handle);

/** Closes every open image, newest first.  Never touches the last error. */
void diskimage_close_all(void);

/* ------------------------------------------------------------------------ */
/* Chains: an image and its parents opened with one call                      */
/* ------------------------------------------------------------------------ */

/** Link policy of diskimage_open_chain(): a parent whose digest is not the
 *  one its child names fails the open with WRONG_PARENT. */
#define DISKIMAGE_CHAIN_STRICT 0u
/** Link policy of diskimage_open_chain(): such a child is opened without
 *  that parent and its link reported as DISKIMAGE_LINK_MISMATCH (the
 *  images after it stay open, as members, for a tool that reports on each
 *  image); reads of the blocks the child leaves to its parent then fail. */
#define DISKIMAGE_CHAIN_REPORT 1u

/** The state of the link from one member of a chain to the next. */
typedef enum diskimage_link_state {
  /** The image declares no parent, and none was given after it. */
  DISKIMAGE_LINK_NONE = 0,
  /** The next image is this one's parent: the digests match. */
  DISKIMAGE_LINK_OK = 1,
  /** The next image given is not this one's parent (DISKIMAGE_CHAIN_REPORT). */
  DISKIMAGE_LINK_MISMATCH = 2,
  /** The image declares a parent and none was given after it: the chain is
   *  incomplete, and the blocks left to that parent cannot be read. */
  DISKIMAGE_LINK_NOT_GIVEN = 3
} diskimage_link_state;

/**
 * Opens an image and its parents: `names[0]` is the image, `names[k + 1]`
 * the parent of `names[k]`, `count` names in all.  They are opened from
 * the farthest on, each against its already-open parent, so that every
 * link is checked by digest; only `names[0]` is opened writable when
 * `writable` is non-zero.  `policy` (DISKIMAGE_CHAIN_*) says what a link
 * whose digest does not match does.  A chain whose farthest image declares
 * a parent opens (its last link is DISKIMAGE_LINK_NOT_GIVEN); a host that
 * must read every block refuses it.
 *
 * Returns the image's handle, which owns the whole chain: closing it closes
 * every member, the image first; diskimage_close() of another member does
 * nothing.  On failure returns NULL with the reason in the last error
 * as diskimage_open() gives it for the failing name, and,
 * when `failed` is not NULL, the index of that name in *failed: for
 * WRONG_PARENT the child, whose parent is names[*failed + 1].  Everything
 * opened before is closed.  BAD_ARGUMENT for no names, a count of 0 or an
 * unknown policy (*failed 0).
 */
diskimage_handle *diskimage_open_chain(const char *const *names, uint32_t count, int writable,
                                       uint32_t policy, uint32_t *failed);

/** The number of images in the chain of `top`: the count it was opened with
 *  for a handle of diskimage_open_chain(), otherwise the handle and the
 *  parents reached from it.  0 for a handle that is not live. */
uint32_t diskimage_chain_length(diskimage_handle *top);

/** Member `level` of the chain of `top` (0 is `top`), NULL past its end or
 *  for a handle that is not live.  Records nothing. */
diskimage_handle *diskimage_chain_member(diskimage_handle *top, uint32_t level);

/** The link from member `level` of the chain of `top` to the next one (for
 *  the last member: NONE or NOT_GIVEN).  DISKIMAGE_LINK_NONE for a level
 *  past the end or a handle that is not live.  Records nothing. */
diskimage_link_state diskimage_chain_link(diskimage_handle *top, uint32_t level);

/** A link state in the words reports print, and scripts read: "none",
 *  "ok", "mismatch", "not given"; "none" for a value that is no state.
 *  Static text.  Records nothing. */
const char *diskimage_link_text(diskimage_link_state state);

/**
 * The handle's decoded header, valid until the handle is closed; NULL and
 * BAD_ARGUMENT in the last error for a handle that is not live (a successful
 * call does not touch the last error).
 */
const diskimage_header *diskimage_get_header(diskimage_handle *handle);

/** The block cache of a new handle, in bytes. */
#define DISKIMAGE_DEFAULT_CACHE_SIZE (4u << 20)

/**
 * Sets the size of the handle's block cache: the decoded blocks that recent
 * reads and writes touched, kept so that reading them again needs neither
 * the file nor the decompressor.  A handle starts with
 * DISKIMAGE_DEFAULT_CACHE_SIZE bytes; 0 caches nothing; any other size
 * holds at least one block.  The cache is emptied.  All readers of the
 * handle share its cache, and so do its children for the blocks they read
 * from it.  A block whose load or store fails is never left in the cache.
 * Returns and records NONE, BAD_ARGUMENT (handle not live) or NO_MEMORY.
 */
diskimage_error diskimage_set_cache_size(diskimage_handle *handle, uint64_t bytes);

/**
 * Chooses the compressor with which the handle's writes deflate blocks of a
 * zlib image: `codec` DISKIMAGE_DEFLATE_ZLIB (levels 1 to 9) or
 * DISKIMAGE_DEFLATE_LIBDEFLATE (1 to 12), `level` 0 for the codec's
 * default (zlib 9, libdeflate 7).  A handle starts with zlib level 9, the
 * streams diskimage_compress() writes.  Every choice writes plain raw
 * deflate that any reader decodes; a faster one (libdeflate 1 to 6) makes
 * writes several times cheaper in processor time for slightly longer
 * streams.  Has no effect on images without compression.  Returns and
 * records NONE, or BAD_ARGUMENT (handle not live, codec unknown or level
 * out of range).
 */
diskimage_error diskimage_set_write_deflate(diskimage_handle *handle, uint32_t codec,
                                            int32_t level);

/** The forms of diskimage_set_write_form(). */
#define DISKIMAGE_WRITE_FORM_LEVEL 0u /* deflated at the handle's level */
#define DISKIMAGE_WRITE_FORM_FAST 1u  /* stored raw, recompressed later */
#define DISKIMAGE_WRITE_FORM_AUTO 2u  /* fast while the compressor is the bottleneck */

/**
 * Chooses the form in which the handle's writes store the blocks of a zlib
 * image (no effect on other images):
 *   DISKIMAGE_WRITE_FORM_LEVEL  what a handle does unless told: every block
 *       is deflated with the compressor of diskimage_set_write_deflate()
 *       before its write returns;
 *   DISKIMAGE_WRITE_FORM_FAST   every block that is not all zeros is stored
 *       raw (its fast form: a write costs a copy instead of deflating) and
 *       recompressed later;
 *   DISKIMAGE_WRITE_FORM_AUTO   the fast form while the compressor is the
 *       bottleneck, else the level.  The rule: time is cut into windows of
 *       50 ms, and the handle measures what deflating a byte of its writes
 *       at the level costs.  When deflating the bytes written in a window
 *       at the level would take more processor time than everything else
 *       the process did in it (over half of its work) and at least a tenth
 *       of one processor's time, the next window's writes are fast, but
 *       for one in 32 that still goes at the level to keep the cost
 *       measured.
 * Whatever the form, a block reads back exactly as written, and a write is
 * as durable as at the level.  The handle remembers (in memory only) which
 * blocks it stored fast, at most 1 GiB of them: past that its writes store
 * at the level until the backlog shrinks (but for writes of blocks all
 * fast already).  It recompresses them at the
 * level without keeping readers or writers out while it deflates, and
 * stores each through the journal like a write, only when no write changed
 * the block meanwhile: diskimage_maintain() does a slice at a time once no
 * write came for 100 ms, or while the backlog is full; diskimage_close()
 * recompresses whatever remains before its final flush.  So the image at
 * rest holds every block at the level.  Blocks stored fast by a writer
 * that was killed stay raw (still exact) until they are written again.
 * Returns and records NONE, or BAD_ARGUMENT (handle not live, form
 * unknown).
 */
diskimage_error diskimage_set_write_form(diskimage_handle *handle, uint32_t form);

/** The form servers and mounts choose for the blocks their clients write,
 *  as diskimage_parse_write_form() text. */
#define DISKIMAGE_SERVE_WRITE_FORM "auto"

/** What diskimage_parse_write_form() accepts, in words, for a usage error. */
#define DISKIMAGE_WRITE_FORM_OPTION_TEXT "expected auto, level or fast"

/**
 * Parses the form option text hosts take from their users: "level", "fast"
 * or "auto", exactly.  Sets *form (DISKIMAGE_WRITE_FORM_*) and returns
 * NONE; BAD_ARGUMENT for any other text or a NULL pointer, leaving *form
 * unchanged.  Records nothing.
 */
diskimage_error diskimage_parse_write_form(const char *text, uint32_t *form);

/* ------------------------------------------------------------------------ */
/* Sector access                                                              */
/* ------------------------------------------------------------------------ */

/**
 * Reads `count` sectors starting at `first` into `buffer` (count x 512
 * bytes).  Blocks absent from the image come from its parent chain, each
 * image with its own block size; a block that no image of the chain holds
 * reads as zeros when the chain is complete (its last image declares no
 * parent).  A parent shorter than the handle's image holds nothing past
 * its last block (see "The disk view" below).  Sectors of the last block
 * beyond the geometry are addressable.
 * Returns the number of sectors read; when short, the last error says why:
 * BAD_ARGUMENT (handle not live, or the block is in no image of a chain
 * whose last image declares a parent that is not open with it),
 * SECTOR_BEYOND_END, READ_FAILED, INFLATE_FAILED, NO_MEMORY.  The last error
 * is reset for every sector; a count of 0 returns 0.
 */
uint32_t diskimage_read(diskimage_handle *handle, uint32_t first,
                        uint32_t count, void *buffer);

/**
 * Writes `count` sectors from `buffer` starting at `first`.  Writes only
 * ever change this handle's own file, never a parent.  Each block the call
 * touches is stored once: its current contents are gathered (from this file,
 * else from the chain, else zeros in a complete chain; not at all when the
 * call covers the block whole), every sector the call writes into it is
 * merged, and the block is stored here; in a zlib image the blocks of one
 * call are deflated in parallel on the library's workers (with the
 * compressor diskimage_set_write_deflate() chose), and stored in block
 * order as they are ready.  Every store, in compressed and uncompressed
 * images alike, is copy-on-write through the journal (see "Durability"):
 * the block's new stored form goes into bytes nothing references, and its
 * map entry into a journal record; the map in place changes at the next
 * flush.  So a writer that dies at any moment leaves every block its old or
 * its new contents.  Before the first data a handle writes, the header's
 * flags field alone (4 bytes at offset 16) is written with
 * DISKIMAGE_FLAG_MODIFIED and DISKIMAGE_FLAG_JOURNAL.  The call returns when
 * its data is in the file (not yet on stable storage: diskimage_flush()).
 * Sectors are written block by block: a short count stops at the start of
 * the block whose store failed, and every block before it is stored.
 * Returns the number of sectors written; when short, the last error says
 * why: BAD_ARGUMENT, SECTOR_BEYOND_END, READ_FAILED (the block could not be
 * gathered), WRITE_FAILED (includes a handle opened read-only, and a store
 * whose data would reach offset 2^44, which writes nothing),
 * DEFLATE_FAILED, NO_MEMORY.
 */
uint32_t diskimage_write(diskimage_handle *handle, uint32_t first,
                         uint32_t count, const void *buffer);

/* ------------------------------------------------------------------------ */
/* The disk view: bytes of the disk a chain presents                          */
/* ------------------------------------------------------------------------ */

/*
 * A handle and its parents (as diskimage_open() linked them) present one
 * disk of bytes.  The calls below address it by byte offset and length,
 * any alignment; they are what a server or a file system front-end needs,
 * so that none of them walks the chain or merges partial sectors itself.
 *
 * A chain member shorter than the disk.  A parent whose blocks end before
 * a sector holds nothing there: the sector comes from the next image of
 * the chain, and reads as zeros when no image holds it in a complete
 * chain, as if the member held no block there.  Reads, writes (which
 * gather a block's other sectors the same way), diskimage_block_status()
 * and diskimage_read() all apply this one rule.  The handle's own image
 * defines the disk: no sector beyond its blocks is addressable.
 */

/**
 * The disk's size in bytes: cylinders x heads x sectors x 512 of the
 * handle's header, cut to the sectors its blocks hold (a header claiming
 * more than total_blocks x block_size sectors) and to 2^32 sectors (sector
 * numbers are 32-bit).  The sectors of the last block beyond the geometry
 * belong to no cylinder and are not part of the disk.  0 with BAD_ARGUMENT
 * in the last error for a handle that is not live (a live one does not
 * touch the last error).
 */
uint64_t diskimage_disk_size(diskimage_handle *handle);

/** Extent flag: no open image of the chain holds the run.  It reads as
 *  zeros (DISKIMAGE_EXTENT_ZERO too) when the chain is complete; in a chain
 *  whose last image declares a parent that is not open it comes without
 *  ZERO, as its data may be in that parent (reads of it fail). */
#define DISKIMAGE_EXTENT_HOLE 0x1u
/** Extent flag: the run reads as zeros: a hole, or stored as an all-zero
 *  block's deflate stream. */
#define DISKIMAGE_EXTENT_ZERO 0x2u
/** Extent flag: the run's blocks are stored as deflate streams (not raw). */
#define DISKIMAGE_EXTENT_DEFLATED 0x4u

/** diskimage_block_status() option: look at the block maps alone; a
 *  stored block is never reported as zeros, and no stored form is read. */
#define DISKIMAGE_STATUS_MAP_ONLY 0x1u

/** One run of the disk with one state. */
typedef struct diskimage_extent {
  uint64_t offset; /**< byte of the disk where the run starts */
  uint64_t length; /**< its length in bytes */
  uint32_t flags;  /**< DISKIMAGE_EXTENT_* */
  /** The image of the chain that holds the run: 0 the handle itself, 1 its
   *  parent, and so on; -1 for a hole. */
  int32_t image;
} diskimage_extent;

/**
 * Reads `count` bytes of the disk at byte `offset` into `buffer`, through
 * the chain as diskimage_read() does.  Returns the number of bytes read:
 * `count`, or fewer with the reason in the last error:
 * BAD_ARGUMENT (handle not live, no buffer, or a block in no image of an
 * incomplete chain), SECTOR_BEYOND_END (the range reaches past
 * diskimage_disk_size(); nothing is read), READ_FAILED, INFLATE_FAILED,
 * NO_MEMORY.  A count of 0 returns 0 and records NONE.
 */
uint64_t diskimage_pread(diskimage_handle *handle, void *buffer, uint64_t count,
                         uint64_t offset);

/**
 * Reads as diskimage_pread() and, in the same walk of the chain, says where
 * the bytes came from: up to `max` extents into `extents` and their number
 * into *extent_count, contiguous from `offset` over the bytes read, as
 * diskimage_block_status() with DISKIMAGE_STATUS_MAP_ONLY would give them
 * (holes HOLE | ZERO with image -1; stored runs their image and DEFLATED).
 * When the runs outnumber `max`, the last extent covers the rest of the
 * bytes read, reported as data (flags 0, the image of its first run): a
 * server sending holes apart from data then sends the rest as data.  So a
 * structured read looks at the block maps once.  Returns and records as
 * diskimage_pread(); BAD_ARGUMENT also for NULL extents or count, or a max
 * of 0.
 */
uint64_t diskimage_pread_status(diskimage_handle *handle, void *buffer, uint64_t count,
                                uint64_t offset, diskimage_extent *extents, uint32_t max,
                                uint32_t *extent_count);

/**
 * Writes `count` bytes from `buffer` at byte `offset` of the disk, into
 * the handle's own file, as diskimage_write() stores sectors (through the
 * journal, block by block).  A sector the range covers only in part is
 * read, merged and written back inside the call, under the handle's write
 * exclusion: two calls writing different bytes of one sector at once both
 * land.  Returns the number of bytes written, counted in whole blocks of
 * the image stored in order (a short count ends where a block's store
 * failed, clipped to the range); the reason in the last error, as
 * diskimage_pread() and diskimage_write() give it.
 */
uint64_t diskimage_pwrite(diskimage_handle *handle, const void *buffer, uint64_t count,
                          uint64_t offset);

/** diskimage_pwrite_zeroes() flag: a block the range covers whole may be
 *  made absent, or stored as the all-zero block's form, rather than
 *  written; blocks that already read as zeros are left alone. */
#define DISKIMAGE_ZERO_PUNCH 0x1u

/**
 * Makes `count` bytes at byte `offset` of the disk read as zeros.
 *
 * Without DISKIMAGE_ZERO_PUNCH every block the range touches is written in
 * the handle's own file as pwrite of zeros would write it (a whole block
 * of zeros in a zlib image is stored as the all-zero block's form), so the
 * range is allocated here.
 *
 * With DISKIMAGE_ZERO_PUNCH a block that already reads as zeros over the
 * range is left alone, so zeroing an empty image stores nothing.  A block
 * the range covers whole becomes absent from the handle's file where the
 * chain allows it, that is where no parent holds any of its sectors (or
 * every parent holding them reads as zeros there) and the chain is
 * complete; elsewhere it is stored as the all-zero block's form, so that
 * a parent's data does not show through.  A block covered in part is
 * written as without the flag.  An absent block goes through the journal
 * like any other store (see "Durability").
 *
 * Returns and records, as diskimage_pwrite(): the bytes made zero (`count`
 * on success); BAD_ARGUMENT also for unknown flags.
 */
uint64_t diskimage_pwrite_zeroes(diskimage_handle *handle, uint64_t count, uint64_t offset,
                                 uint32_t flags);

/**
 * Says how the disk from byte `offset` on is stored, in runs: up to `max`
 * extents into `extents`, in order, contiguous from `offset`, together at
 * most `length` bytes (cut to the disk's size), each run as long as the
 * state (flags and image) stays the same, neighbours of one state merged.
 * Built from the handles' block maps; whether a short stored form is the
 * all-zero block is judged from its stored bytes, read in runs through the
 * host's read operation, and decoded once for a form not seen before.
 * Raw blocks are never judged zero.  The call bounds its own work: it may
 * cover less than `length` even with room left; ask again from the end of
 * the last run.
 *
 * An incomplete chain (its last image declares a parent that is not open
 * with it) is described as far as its open images hold it: a run none of
 * them holds is reported as DISKIMAGE_EXTENT_HOLE without
 * DISKIMAGE_EXTENT_ZERO, image -1, and the runs after it follow as usual.
 *
 * Returns the number of extents stored; 0 with the reason in the last
 * error: BAD_ARGUMENT (handle not live, no extents with
 * max above 0, unknown options), SECTOR_BEYOND_END (offset at or past the
 * disk's size).  A length or a max of 0 asks for nothing: 0 with NONE.
 */
uint32_t diskimage_block_status(diskimage_handle *handle, uint64_t offset, uint64_t length,
                                uint32_t options, diskimage_extent *extents, uint32_t max);

/** Stored form of a run of diskimage_block_runs(): no image holds it. */
#define DISKIMAGE_FORM_ABSENT 0u
/** Stored form: a block whose data is all zeros (raw or deflated). */
#define DISKIMAGE_FORM_ZERO 1u
/** Stored form: a block stored uncompressed. */
#define DISKIMAGE_FORM_RAW 2u
/** Stored form: a block stored as a deflate stream. */
#define DISKIMAGE_FORM_DEFLATED 3u

/** One run of diskimage_block_runs(): a piece of the disk inside one block
 *  of the image that holds it. */
typedef struct diskimage_block_run {
  uint64_t offset;        /**< byte of the disk where the run starts */
  uint64_t length;        /**< its length in bytes */
  uint32_t flags;         /**< DISKIMAGE_EXTENT_*, as diskimage_block_status() */
  int32_t image;          /**< the holding image: 0 the handle, 1 its parent,
                               ...; -1 for a hole */
  uint32_t block;         /**< the holding image's block (its own numbering);
                               for a hole the handle's own block */
  uint32_t form;          /**< DISKIMAGE_FORM_* */
  uint64_t stored_offset; /**< the block's stored form in the holder's file */
  uint32_t stored_length; /**< ... and its length; both 0 for a hole */
  uint32_t reserved;      /**< 0 */
} diskimage_block_run;

/**
 * Says how the disk from byte `offset` on is stored, block by block: up to
 * `max` runs into `runs`, in order, contiguous from `offset`, together at
 * most `length` bytes (cut to the disk's size).  A run lies inside one
 * block of the image that holds it and names that block and its stored
 * form, so that a tool listing blocks works nothing out itself; a hole ends
 * at the next block boundary of any image of the chain.  The form of a
 * stored block is ZERO when its data is all zeros: a deflate stream judged
 * as diskimage_block_status() judges it, a raw block by reading its bytes
 * (once per call for a block the run cuts); with DISKIMAGE_STATUS_MAP_ONLY
 * no stored form is read and none is ZERO.  Each image is read with its
 * own block size; an incomplete chain is described as far as its open
 * images hold it, as diskimage_block_status() does.  The call bounds its
 * work: ask again from the end of the last run.
 *
 * Returns the number of runs stored; 0 with the reason in the last error
 * as diskimage_block_status(): BAD_ARGUMENT,
 * SECTOR_BEYOND_END, and READ_FAILED for a raw block that cannot be read.
 * A length or a max of 0 asks for nothing: 0 with NONE.
 */
uint32_t diskimage_block_runs(diskimage_handle *handle, uint64_t offset, uint64_t length,
                              uint32_t options, diskimage_block_run *runs, uint32_t max);

/* ------------------------------------------------------------------------ */
/* Durability                                                                 */
/* ------------------------------------------------------------------------ */

/*
 * The contract.  A write that returned is in the file: a process killed at
 * any moment afterwards loses none of it.  A flush that returned is on
 * stable storage: after a power loss every sector reads as it was at the
 * last completed flush or as some write made after it, never torn or
 * mixed, and the image always opens.  The second needs the host's sync
 * operation; without it a flush orders the writes but cannot wait for
 * the disk.
 *
 * How.  A writable image keeps its block map in place as of the last
 * flush.  Each block a write stores goes, copy-on-write, into bytes that
 * nothing references, and its new map entry goes into a checksummed record
 * of a write-ahead journal; the journal grows at the end of the file, and a
 * block's new stored form usually travels inside its record, in the same
 * sequential write.  Opening replays the journal into the in-memory map
 * (in memory only when the image is opened read-only), stopping at the
 * first record that is torn or whose stored form does not match its
 * checksum.  A journal flush syncs the file, writes the journal's entries
 * into the map in place, syncs again, and starts a new journal.  Bytes that
 * a durable map entry or a live journal references are never reused; bytes
 * that a journal flush frees are reused only after the next sync.
 *
 * Flushes and maintained handles.  diskimage_flush() on a handle that no
 * host maintains is a journal flush, with the handle to itself.  Once a
 * host calls diskimage_maintain() on a handle, a flush only syncs the
 * journal's records, holding none of the handle's locks: writes and reads
 * go on meanwhile, a flush waits only for the writes that returned before
 * it, and flushes that arrive together share one sync.  The journal flush
 * then happens inside diskimage_maintain(), beside the writes: under the
 * handle's lock it notes the entries as they are (the cut); unlocked, it
 * syncs, writes them into the map in place and syncs again; under the lock
 * again, it starts the next journal with copies of the records stored
 * since the cut (each naming its stored form where it lies), then the
 * anchor.  A flush that arrives during it returns once those copies are
 * synced.  The map in place of a maintained handle is therefore current
 * after a quiet second, at its journal's bound and at close, rather than
 * after each flush.
 *
 * On disk.  DISKIMAGE_FLAG_JOURNAL marks an image that has a journal: an
 * anchor after the cookie and checksummed records, laid out as
 * docs/format.md describes.  A reader that knows nothing of the journal
 * sees the block map as of the last journal flush; packed images carry no journal.
 *
 * Sessions.  Every session that writes starts a journal of a new, random
 * generation before its first record (a flush of what it found, then a new
 * anchor), so no record an earlier session left past its journal's tail
 * can be read as part of the new one.  On a handle that a host maintains,
 * the first diskimage_maintain() call does this before any write comes,
 * its syncs holding none of the handle's locks (reads go on; a write that
 * comes meanwhile waits for it), so the first write does not wait for the
 * disk; this writes no data and leaves DISKIMAGE_FLAG_MODIFIED alone.
 * A writer flushes by itself once its journal holds a fortieth of the
 * image's data as the session began (at least 8 MiB, at most 64 MiB) in
 * stored bytes, or a record for every 2 KiB of that (4,096 to 32,768
 * records); on a maintained handle diskimage_maintain() does that, and a
 * writer does it itself only past 128 MiB or 65,536 records, after
 * waiting for a journal flush in progress.
 *
 * Space.  While writes go on, the data runs ahead of what it holds: a
 * rewritten block's new form goes into free space or at the end of the
 * data, and its old bytes are free only after the flushes that follow.  At
 * close, and from diskimage_maintain() once a handle's writes have paused
 * for a second, the blocks stored in the file's last part move into free
 * space before them (each a store through the journal, as above), and once
 * their old bytes are free the file is cut after the data, with the host's
 * truncate operation (diskimage_set_file_truncate(); without it nothing
 * moves).  The cut follows the sync that makes the journal's anchor
 * durable, and nothing the durable map or either anchor names lies past
 * it, so a cut that a power loss undoes or tears leaves only bytes nothing
 * reads.
 *
 * The cost of opening.  Replay reads the journal in sequential reads that
 * grow to 1 MiB, each stored form outside it once, and checks each byte of
 * the file at most once: a journal has fewer than S / 48 records in a file
 * of S bytes, and opening it reads at most about 13 S bytes (about S for a
 * journal a writer left) and does O(R log R) work for its R records, a
 * fraction of a microsecond each besides the CRC-32 of the bytes.  Opening
 * writes and syncs nothing, also when writable: the journal a killed
 * writer left is flushed by the handle's first store, flush or close, or
 * beside the reads by the first diskimage_maintain(), so the first read
 * after a crash waits for no writeback of its data.
 */

/**
 * Makes everything written through `handle` durable: with the host's sync
 * operation, waits for the disk.  On a handle that a host maintains
 * (diskimage_maintain()) it syncs the journal's records, once for all the
 * flushes that arrive together, holding none of the handle's locks; on any
 * other it also records the journal's entries in the block map (at most
 * two syncs), see "Durability".  A handle opened read-only, or one that
 * wrote nothing since its last flush, has nothing to do.  Closing a
 * writable handle flushes it.  Returns and records NONE, BAD_ARGUMENT
 * (handle not live), WRITE_FAILED (a write or a sync failed: the image
 * still holds every write that returned, and a later flush may succeed),
 * NO_MEMORY.
 */
diskimage_error diskimage_flush(diskimage_handle *handle);

/**
 * Does one slice of the work a writable handle leaves for later, on the
 * calling thread, and sets *more (when `more` is not NULL) to 1 while some
 * of it remains, else 0.  A host that serves writes calls it from a thread
 * of its own, again at once while *more is 1 and every few tens of
 * milliseconds otherwise; the writes and flushes of other threads go on
 * meanwhile, holding off for the short moments a slice changes the map.
 * The first call on a writable handle that has not written yet begins its
 * journal (see "Durability", "Sessions"); when that fails, the next call
 * or the first write tries again, and the write reports the failure.
 * Once the handle's writes have paused, its slices also pack the data and
 * cut the file (see "Durability", "Space").
 * Once a host has called it on a handle, that handle's writes leave their
 * journal's bound (see "Durability") to it, and a writer waits only when
 * its journal is far past the bound.  A handle that no host maintains
 * keeps doing all of this inside its writes and its close, as before.
 * A slice also recompresses blocks the handle's writes stored fast when
 * that is due (diskimage_set_write_form()).
 * Nothing to do for a read-only handle.  Returns and records NONE,
 * BAD_ARGUMENT (handle not live), WRITE_FAILED or READ_FAILED (the slice
 * was not done; everything written stays as it was), NO_MEMORY,
 * DEFLATE_FAILED (a block could not be recompressed: it stays raw).
 */
diskimage_error diskimage_maintain(diskimage_handle *handle, int *more);

/**
 * Where the live journal's records lie in this handle's own file, as its
 * replay found them and its writes since added them: the offsets of up to
 * `max` of them, in order, into `offsets` (each record takes the
 * DISKIMAGE_JOURNAL_RECORD_SIZE bytes there; a stored form that follows a record belongs to its block's entry,
 * which diskimage_get_block_entry() gives).  Returns how many records
 * there are, which may be more than `max`; 0 for an image without a live
 * journal or a handle that is not live.  Records nothing.  For checkers:
 * no block's stored form may share a byte with a live record.
 */
uint64_t diskimage_get_journal_records(diskimage_handle *handle, uint64_t *offsets, uint64_t max);
/** The bytes of one journal record. */
#define DISKIMAGE_JOURNAL_RECORD_SIZE 48u

/* ------------------------------------------------------------------------ */
/* Whole-image compression                                                    */
/* ------------------------------------------------------------------------ */

/**
 * Progress callback: printf-style.  The library passes exactly the format
 * "Compressing block %d... (ratio=%d%%)  \r" with the index of the block
 * about to be read and the ratio in percent (output smaller than input so
 * far, counting the file's fixed overhead; negative early on).
 */
typedef void (*diskimage_progress_fn)(const char *format, ...);

/**
 * Packs a raw sector dump into a new image in one sequential pass.
 *
 * `source` is read in whole blocks from byte `source_offset` on; the source
 * ending early leaves the remaining blocks absent (a short final block is
 * zero-filled).  `templ` is as for diskimage_create() (flags, compression,
 * block size, geometry, and for a difference image the has-parent flag and
 * the parent's md5).  With `parent` (an image file name), blocks equal to the
 * parent's same block are left out.  The header's md5 becomes the MD5 of
 * every block read, each a full block, in order; the writable flag ends up
 * as `templ` asks.  `progress` may be NULL; it is called at most about twice
 * a second and never for block 0.
 *
 * Returns and records: NONE; NO_FILE_INTERFACE; BAD_ARGUMENT (a name or the
 * template absent, or as diskimage_create()); CANNOT_OPEN (source or parent
 * cannot be opened, the parent for any reason); CANNOT_CREATE (the created
 * image failed to open); WRITE_FAILED; DEFLATE_FAILED; NO_MEMORY.  A
 * destination already created stays on disk on failure.
 */
diskimage_error diskimage_compress(const char *source, uint32_t source_offset,
                                   const char *destination,
                                   const diskimage_header *templ,
                                   const char *parent,
                                   diskimage_progress_fn progress);

/**
 * Sets the number of threads later diskimage_compress() runs use for
 * deflate work: 0 = one per processor the process may run on (its affinity
 * mask; the default), 1 = everything on the calling thread (the plain
 * single-threaded loop).  With more, the
 * calling thread reads the source, compares with the parent and writes the
 * blocks in order while the workers deflate.  Memory stays bounded: a fixed
 * window of blocks in flight, a few dozen per worker and at most 48 MiB.
 * The output file is byte-identical for every count.
 */
void diskimage_set_threads(unsigned count);

/* Deflate codec values: which compressor writes the deflate streams of a
 * zlib image (DISKIMAGE_COMPRESSION_ZLIB, 1, in the header).  A choice of
 * the host's, stored nowhere in the file: every codec writes plain raw
 * deflate.  Not a compression value: DISKIMAGE_DEFLATE_ZLIB is 0. */
/** Deflate codec value: zlib (the default; level 9 writes the same bytes
 *  as diskimage_compress()). */
#define DISKIMAGE_DEFLATE_ZLIB 0u
/** Deflate codec value: libdeflate, much faster at the same or a smaller
 *  size.  Its streams are plain raw deflate: every reader decodes them. */
#define DISKIMAGE_DEFLATE_LIBDEFLATE 1u

/** The highest level of each codec; level 1 is the lowest, 0 the codec's
 *  default (zlib 9, libdeflate 7). */
#define DISKIMAGE_ZLIB_MAX_LEVEL 9
#define DISKIMAGE_LIBDEFLATE_MAX_LEVEL 12

/** The compressor servers and mounts choose for the blocks their clients
 *  write, as diskimage_parse_deflate() text: libdeflate level 6 deflates
 *  disk data about three times as fast as zlib level 9, for streams within
 *  a fraction of a percent of its size. */
#define DISKIMAGE_SERVE_DEFLATE "libdeflate:6"

/** What diskimage_parse_deflate() accepts, in words, for a usage error. */
#define DISKIMAGE_DEFLATE_OPTION_TEXT \
  "expected zlib, zlib:1 to zlib:9, libdeflate or libdeflate:1 to libdeflate:12"

/**
 * Parses the codec option text hosts take from their users: "zlib" or
 * "libdeflate", optionally followed by ":LEVEL", one or two decimal digits
 * from 1 to the codec's highest level.  Sets *codec (DISKIMAGE_DEFLATE_*)
 * and *level (0 without a level: the codec's default) and returns NONE;
 * BAD_ARGUMENT for any other text or a NULL pointer, leaving both
 * unchanged.  Records nothing.
 */
diskimage_error diskimage_parse_deflate(const char *text, uint32_t *codec, int32_t *level);

/**
 * Progress callback of diskimage_compress_with_options(): `block` is the
 * index of the block about to be read and `ratio` the ratio in percent, as
 * diskimage_compress() formats them; `user` is the options' progress_user.
 */
typedef void (*diskimage_compress_progress_fn)(void *user, uint32_t block,
                                               int32_t ratio);

/**
 * The settings of one whole-image compression.  All zero (with the four
 * names filled in) is a plain pack: no parent, one thread per core, zlib
 * level 9, no progress.
 */
typedef struct diskimage_compress_options {
  const char *source;             /**< raw sector dump to read */
  uint64_t source_offset;         /**< byte of `source` where sector 0 is */
  const char *destination;        /**< image file to create (truncated) */
  const diskimage_header *templ;  /**< as for diskimage_create() */
  /** The parent chain, nearest first: parents[0] is the image the new one
   *  is a difference of, parents[k + 1] the parent of parents[k].  Live
   *  handles, opened by the caller and left open; NULL when
   *  parent_count is 0. */
  diskimage_handle *const *parents;
  uint32_t parent_count;
  /** Deflating threads: 0 = one per processor the process may run on,
   *  1 = the calling thread alone; as diskimage_set_threads(), which this
   *  ignores. */
  uint32_t threads;
  uint32_t codec;                 /**< DISKIMAGE_DEFLATE_* */
  /** Compression level: 0 = the codec's default (zlib 9, libdeflate 7);
   *  zlib 1 to 9, libdeflate 1 to 12. */
  int32_t level;
  diskimage_compress_progress_fn progress;  /**< may be NULL */
  void *progress_user;            /**< passed back to `progress` */
} diskimage_compress_options;

/**
 * Packs a raw sector dump into a new image, as diskimage_compress() does,
 * with the settings of `options`.
 *
 * With a parent chain, a block is left out when every one of its sectors
 * is held by some image of the chain and reads there, from the nearest
 * image holding it, equal to the source; each image is read with its own
 * block size, so the chain's block sizes need not match the new image's.
 * A sector that no image holds, or a read of the chain that fails, makes
 * the block stored.  The chain is only read, on the calling thread; other
 * threads may read it meanwhile, but none may close or write it.
 *
 * The output depends only on the source, the template, the chain, the
 * codec and the level, never on the thread count.  Progress is reported as
 * by diskimage_compress(): at most about twice a second, never for block 0.
 *
 * Returns and records, as diskimage_compress(), and also: BAD_ARGUMENT
 * (options NULL, a codec or level out of range, parents NULL with a count,
 * or a parent that is not a live handle); WRONG_PARENT (the template lacks
 * the has-parent flag or its parent_md5 is not parents[0]'s md5, or an
 * image of the chain does not name the next one as its parent).  These
 * refusals come before any file is created.
 */
diskimage_error diskimage_compress_with_options(
    const diskimage_compress_options *options);

/**
 * The source of diskimage_compress_from(): fills `buffer` with up to
 * `count` bytes of the raw disk at byte `offset` and stores their number in
 * *done (0: the source has ended; fewer than `count`: it ends there, the
 * rest of the block is zeros).  Returns NONE, or a code that ends the
 * compression with that code.  Called on the thread that called
 * diskimage_compress_from(), in order, one block at a time.
 */
typedef diskimage_error (*diskimage_source_fn)(void *user, uint64_t offset, uint32_t count,
                                               void *buffer, uint32_t *done);

/**
 * Packs as diskimage_compress_with_options() does, reading the raw disk
 * from `read` (with `user` passed back) instead of a file: a host packs the
 * data of an open chain, or of anything else, without a file of its own.
 * `options->source` must be NULL; reads start at `options->source_offset`.
 * Returns and records as diskimage_compress_with_options(), and also
 * BAD_ARGUMENT (no `read`, or a source name given) and the code `read`
 * returned when it failed.
 */
diskimage_error diskimage_compress_from(const diskimage_compress_options *options,
                                        diskimage_source_fn read, void *user);

/* ------------------------------------------------------------------------ */
/* Header updates: flags and digests rewritten in place                       */
/* ------------------------------------------------------------------------ */

/**
 * The changes diskimage_update_header() makes.  Flag bits in `set_flags` are
 * set and bits in `clear_flags` cleared; every other flag bit keeps its
 * value.  `md5` and `parent_md5`, when not NULL, point to the 16 bytes to
 * store; NULL keeps the stored digest.
 */
typedef struct diskimage_header_update {
  uint32_t set_flags;
  uint32_t clear_flags;
  const uint8_t *md5;
  const uint8_t *parent_md5;
} diskimage_header_update;

/**
 * Rewrites the flags, md5 and parent md5 of the image file `name` in place,
 * without opening it as an image: the file is opened "rb+", its signature
 * checked, and only the fields that change are written (flags at offset 16,
 * md5 at 44, parent md5 at 60).  Nothing else of the file is touched, so a
 * header whose length field is not 76 keeps it, and the block map is never
 * read.  A field whose new value equals the stored one is not written; an
 * update that changes nothing writes nothing.
 *
 * Order of the writes, so that an interrupted update never makes a stale
 * digest look current: when DISKIMAGE_FLAG_MODIFIED is being set, the flags
 * are written first; otherwise the digests are written first and the flags
 * last (clearing DISKIMAGE_FLAG_MODIFIED only once the new md5 is stored).
 *
 * Handles open on the same file keep the header they decoded at open;
 * close them before updating and open again after.
 *
 * Returns and records: NONE;
 * NO_FILE_INTERFACE (open, read or write not installed); CANNOT_OPEN (no
 * name, or open "rb+" failed); BAD_ARGUMENT (no update record, a bit both
 * set and cleared, or a result with DISKIMAGE_FLAG_HAS_PARENT and an
 * all-zero parent md5; nothing is written); READ_FAILED (the file is
 * shorter than 76 bytes); NOT_AN_IMAGE; WRITE_FAILED (a short write; the
 * fields written before it stay written).
 */
diskimage_error diskimage_update_header(const char *name,
                                        const diskimage_header_update *update);

/* ------------------------------------------------------------------------ */
/* Inspection: for tools that report on images                                */
/* ------------------------------------------------------------------------ */

/**
 * The stored place of block `block` of this handle's own file (not of its
 * parents): *offset and *length, both 0 when the file does not hold it.
 * Returns NONE, or BAD_ARGUMENT (handle not live, block at or beyond the
 * total, or a NULL output) without recording it.
 */
diskimage_error diskimage_get_block_entry(diskimage_handle *handle,
                                          uint32_t block, uint64_t *offset,
                                          uint32_t *length);

/**
 * The file offset at which the next appended block would go: the end of the
 * cookie or of the farthest stored block.  0 for a handle that is not live.
 */
uint64_t diskimage_get_end_of_data(diskimage_handle *handle);

/** The handle's parent, or NULL (none, detached, or handle not live). */
diskimage_handle *diskimage_get_parent(diskimage_handle *handle);

/* The format's own layout, rules and codecs, for tools that read a damaged
 * file the library refuses to open.  The library applies exactly these
 * rules when it opens a file or creates one. */

/** Bytes of one block map entry. */
#define DISKIMAGE_MAP_ENTRY_SIZE 8u
/** The signature an image file begins with, and its length. */
#define DISKIMAGE_SIGNATURE "PkdDrive"
#define DISKIMAGE_SIGNATURE_SIZE 8u
/** The end-of-list cookie that follows the block map, and its length. */
#define DISKIMAGE_COOKIE "EndOfLis"
#define DISKIMAGE_COOKIE_SIZE 8u

/** Where the parts of an image file lie, computed from its header alone. */
typedef struct diskimage_layout {
  uint64_t map_offset;    /**< the header's length field */
  uint64_t map_bytes;     /**< total_blocks x DISKIMAGE_MAP_ENTRY_SIZE */
  uint64_t cookie_offset; /**< map_offset + map_bytes */
  uint64_t data_start;    /**< cookie_offset + DISKIMAGE_COOKIE_SIZE: where
                               stored blocks may begin */
  uint64_t block_bytes;   /**< block_size x 512 */
} diskimage_layout;

/** Fills `layout` from `header` (no field is validated).  Returns NONE, or
 *  BAD_ARGUMENT for a NULL pointer; records nothing. */
diskimage_error diskimage_get_layout(const diskimage_header *header,
                                     diskimage_layout *layout);

/** One rule of the format that a file breaks. */
typedef struct diskimage_finding {
  /** BAD_FILE: the library refuses a file breaking it (diskimage_open());
   *  BAD_ARGUMENT: a creation template breaking it is refused; NONE: the
   *  library accepts the value although creation never writes it. */
  diskimage_error code;
  /** The rule in words, lower case, e.g. "block size 0 is outside 1 to
   *  2047" or "stored at 10, inside the header, map or cookie". */
  char reason[120];
} diskimage_finding;

/**
 * Applies every header rule: length at least 76, version 1, compression
 * 0 or 1, block size 1 to 2047, no zero in the geometry, the total blocks
 * the geometry needs, a parent digest with the has-parent flag, a map of at
 * most 4 GiB.  Stores up to `max` findings in order (`findings` may be NULL)
 * and returns the number of rules broken; 0 for a NULL header.
 */
uint32_t diskimage_check_header(const diskimage_header *header,
                                diskimage_finding *findings, uint32_t max);

/**
 * Applies the map entry rules to the entry (offset, length) of an image
 * with this header: all zero (not in this file), or neither part zero, a
 * length of at most the block's bytes (exactly that in an uncompressed
 * image) and an offset at or after the start of data.  Returns NONE or
 * BAD_FILE with the reason in `finding` (may be NULL); BAD_ARGUMENT for a
 * NULL header.  Whether the stored form lies inside the file is the
 * caller's to judge: the library checks that when it reads the block.
 */
diskimage_error diskimage_check_map_entry(const diskimage_header *header, uint64_t offset,
                                          uint32_t length, diskimage_finding *finding);

/**
 * Applies the rules diskimage_create() applies to a template.  Returns NONE
 * or BAD_ARGUMENT with the reason in `finding` (may be NULL).
 */
diskimage_error diskimage_check_template(const diskimage_header *templ,
                                         diskimage_finding *finding);

/**
 * Decodes a 76-byte header.  Returns NONE, BAD_ARGUMENT (NULL pointer) or
 * NOT_AN_IMAGE (wrong signature).  Nothing else is validated.
 */
diskimage_error diskimage_decode_header(const uint8_t bytes[76],
                                        diskimage_header *header);

/** Decodes one 8-byte big-endian block map entry. */
void diskimage_decode_map_entry(const uint8_t bytes[8], uint64_t *offset,
                                uint32_t *length);

/**
 * Decodes a stored block of an image with the given compression and block
 * size into `block` (block_size x 512 bytes): a stored length equal to the
 * block's byte size is raw; a shorter one in a zlib image must be a raw
 * deflate stream that inflates to exactly one block and ends exactly at
 * the stored length.  Sector reads apply the same rule.  Returns NONE,
 * BAD_ARGUMENT (NULL pointer, block size
 * outside 1 to 2047, or a length of 0 or above the block's byte size),
 * NO_MEMORY, or INFLATE_FAILED.
 */
diskimage_error diskimage_decode_block(uint32_t compression,
                                       uint32_t block_size,
                                       const void *stored,
                                       uint32_t stored_length, void *block);

/**
 * Non-zero when a stored form of `stored_length` bytes in an image of this
 * block size is the raw block (its length is the block's byte size); a
 * shorter form is a raw deflate stream.  The one rule every reader applies.
 */
int diskimage_stored_is_raw(uint32_t block_size, uint32_t stored_length);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* DISKIMAGE_DISKIMAGE_H */
