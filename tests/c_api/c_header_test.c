/* The public headers compile as C11 and link from C.  A tiny tmpfile-free
 * in-memory file (one buffer) is enough to create, open and read an image. */
#include <stdio.h>
#include <string.h>

#include "diskimage/diskimage.h"
#include "md5/md5.h"

/* Drives the library from C through a set of callbacks that keep one file in a static buffer. The
   steps depend on each other: the created image is opened and written, then closed and reopened as
   a chain, so the later checks read what the earlier ones left in the buffer. A counter of open
   files, shared by the callbacks, shows at the end that opens and closes balance. A short MD5
   check closes the run. */
static unsigned char g_bytes[4096];
static uint32_t g_size;
static int g_open;
static int g_handle;

static diskimage_file *mem_open(const char *name, const char *mode) {
  (void)name;
  /* The name is ignored, so all opens share one buffer; modes other than "wb" keep its contents,
     which lets the image be reopened. */
  if (strcmp(mode, "wb") == 0) g_size = 0;
  ++g_open;
  return (diskimage_file *)&g_handle;
}
static void mem_close(diskimage_file *file) {
  (void)file;
  --g_open;
}
static uint32_t mem_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  (void)file;
  /* Tested first so that the subtraction below cannot wrap; a read that crosses the end is cut
     short. */
  if (offset >= g_size) return 0;
  if (count > g_size - offset) count = (uint32_t)(g_size - offset);
  memcpy(buffer, g_bytes + offset, count);
  return count;
}
static uint32_t mem_write(diskimage_file *file, uint64_t offset, uint32_t count,
                          const void *buffer) {
  (void)file;
  /* A write that does not fit is refused whole, and comparing against the remaining space avoids
     overflow in offset + count. */
  if (offset > sizeof g_bytes || count > sizeof g_bytes - offset) return 0;
  memcpy(g_bytes + offset, buffer, count);
  /* Rewriting bytes inside the file leaves its size alone; only a write past the end grows it. */
  if (offset + count > g_size) g_size = (uint32_t)(offset + count);
  return count;
}

/* Returns from the enclosing function on failure, so it fits only where returning 1 means failure,
   as in main(). */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

int main(void) {
  diskimage_header templ;
  /* A host written for the four operations: sync is left out (NULL). */
  diskimage_file_interface ops = {.open = mem_open, .close = mem_close, .read = mem_read,
                                  .write = mem_write};
  diskimage_handle *h;
  unsigned char sector[DISKIMAGE_SECTOR_SIZE];
  unsigned char digest[16];
  md5_context md5;

  memset(&templ, 0, sizeof templ);
  templ.flags = DISKIMAGE_FLAG_WRITABLE;
  templ.compression = DISKIMAGE_COMPRESSION_ZLIB;
  templ.block_size = 8;
  templ.cylinders = 10;
  templ.heads = 4;
  templ.sectors = 17;

  /* No interface installed: refused before any file operation. */
  diskimage_set_file_interface(NULL);
  CHECK(diskimage_create("x", &templ) == DISKIMAGE_ERR_NO_FILE_INTERFACE);
  CHECK(diskimage_last_error() == DISKIMAGE_ERR_NO_FILE_INTERFACE);
  CHECK(g_open == 0);

  diskimage_set_file_interface(&ops);
  CHECK(diskimage_create(NULL, &templ) == DISKIMAGE_ERR_CANNOT_OPEN);
  CHECK(diskimage_create("x", &templ) == DISKIMAGE_ERR_NONE);
  /* The closing marker checked below takes bytes 756 to 763, so the file ends right after it. */
  CHECK(g_size == 764);
  CHECK(memcmp(g_bytes, "PkdDrive", 8) == 0);
  CHECK(memcmp(g_bytes + 756, "EndOfLis", 8) == 0);

  h = diskimage_open("x", 1, NULL);
  CHECK(h != NULL);
  /* 10 * 4 * 17 is 680 sectors, and at 8 sectors a block that makes 85 blocks. */
  CHECK(diskimage_get_header(h)->total_blocks == 85);
  memset(sector, 0xA5, sizeof sector);
  /* Sector 3 lies in block 0 (3 / 8), which the later status and run checks expect to find stored. */
  CHECK(diskimage_write(h, 3, 1, sector) == 1); /* absent, no parent: zeros merged */
  CHECK(diskimage_last_error() == DISKIMAGE_ERR_NONE);
  CHECK(diskimage_set_cache_size(h, 0) == DISKIMAGE_ERR_NONE);
  CHECK(diskimage_set_write_deflate(h, DISKIMAGE_DEFLATE_LIBDEFLATE, 6) == DISKIMAGE_ERR_NONE);
  /* Sectors run from 0 to 679, so 680 is the first one past the end. */
  CHECK(diskimage_read(h, 680, 1, sector) == 0);
  CHECK(diskimage_last_error() == DISKIMAGE_ERR_SECTOR_BEYOND_END);
  /* The disk view, from C. */
  {
    diskimage_extent run;
    uint32_t codec = 0;
    int32_t level = 0;
    CHECK(diskimage_disk_size(h) == 680u * DISKIMAGE_SECTOR_SIZE);
    /* One byte into sector 3: the byte view needs no sector alignment. */
    CHECK(diskimage_pread(h, sector, 3, 3 * DISKIMAGE_SECTOR_SIZE + 1) == 3 && sector[0] == 0xA5);
    /* Sector 0 was not written itself, but it shares block 0 with sector 3, so image 0 holds it. */
    CHECK(diskimage_block_status(h, 0, DISKIMAGE_SECTOR_SIZE, DISKIMAGE_STATUS_MAP_ONLY, &run, 1) == 1);
    CHECK(run.image == 0 && run.length == DISKIMAGE_SECTOR_SIZE);
    CHECK(strcmp(diskimage_error_text(DISKIMAGE_ERR_NONE), "success") == 0);
    CHECK(diskimage_parse_deflate("zlib:3", &codec, &level) == DISKIMAGE_ERR_NONE && level == 3);
    CHECK(diskimage_stored_is_raw(8, 8 * DISKIMAGE_SECTOR_SIZE));
    CHECK(memcmp(g_bytes, DISKIMAGE_SIGNATURE, DISKIMAGE_SIGNATURE_SIZE) == 0);
  }
  diskimage_close(h);
  /* A chain of one, opened with the chain call. */
  {
    const char *names[] = {"x"};
    /* Starts nonzero so that the check for 0 proves the call stored a value. */
    uint32_t failed = 7;
    diskimage_block_run run;
    h = diskimage_open_chain(names, 1, 0, DISKIMAGE_CHAIN_STRICT, &failed);
    CHECK(h != NULL && failed == 0);
    CHECK(diskimage_chain_length(h) == 1 && diskimage_chain_member(h, 0) == h);
    CHECK(diskimage_chain_link(h, 0) == DISKIMAGE_LINK_NONE);
    CHECK(diskimage_block_runs(h, 0, DISKIMAGE_SECTOR_SIZE, 0, &run, 1) == 1);
    CHECK(run.image == 0 && run.block == 0 && run.form == DISKIMAGE_FORM_DEFLATED);
    diskimage_close(h);
  }
  diskimage_close(NULL);
  /* Each successful mem_open must have been paired with a mem_close by now. */
  CHECK(g_open == 0);
  CHECK(diskimage_get_header(NULL) == NULL);
  /* Reads the error left by the NULL header request just above, so no library call may come
     between them. */
  CHECK(diskimage_last_error() == DISKIMAGE_ERR_BAD_ARGUMENT);

  md5_init(&md5);
  md5_update(&md5, "abc", 3);
  md5_final(digest, &md5);
  /* The MD5 of "abc" begins 90 01 and ends 72. */
  CHECK(digest[0] == 0x90 && digest[1] == 0x01 && digest[15] == 0x72);
  return 0;
}
