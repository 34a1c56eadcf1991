// The result codes in words: the one table every host prints from.
#include "diskimage/diskimage.h"

// Turns a numeric result code into a fixed English sentence through a single switch. Each return
// is a string literal, so the text lives as long as the program, needs no lock or buffer, and must
// not be freed or modified by the caller. The function keeps no state and may be called at any
// time.
extern "C" const char *diskimage_error_text(int code) {
  switch (code) {
    case DISKIMAGE_ERR_NONE: return "success";
    case DISKIMAGE_ERR_NO_FILE_INTERFACE: return "no file operations are installed";
    case DISKIMAGE_ERR_NO_MEMORY: return "out of memory";
    case DISKIMAGE_ERR_BAD_FILE:
      return "the file is damaged: its header or block map holds values that cannot be used";
    case DISKIMAGE_ERR_BAD_ARGUMENT:
      return "invalid argument, or a block is held by no image of the chain";
    case DISKIMAGE_ERR_NOT_AN_IMAGE: return "the file is not a disk image";
    case DISKIMAGE_ERR_CANNOT_OPEN: return "the file cannot be opened";
    case DISKIMAGE_ERR_READ_ONLY: return "the image does not allow writing";
    case DISKIMAGE_ERR_READ_FAILED: return "a read was short (the file is truncated or unreadable)";
    case DISKIMAGE_ERR_WRITE_FAILED: return "a write was short (disk full or file read-only)";
    case DISKIMAGE_ERR_CODEC_SETUP: return "the compressor could not be set up";
    case DISKIMAGE_ERR_WRONG_PARENT: return "the image's parent digest does not match";
    case DISKIMAGE_ERR_SECTOR_BEYOND_END: return "a sector lies beyond the end of the image";
    case DISKIMAGE_ERR_INFLATE_FAILED:
      return "a stored block does not decompress to exactly one block";
    case DISKIMAGE_ERR_DEFLATE_FAILED: return "the compressor failed";
    case DISKIMAGE_ERR_CANNOT_CREATE: return "the file cannot be created";
    // The parameter is a plain int, so a value outside the listed codes can arrive; it gets this
    // text, and callers never receive a null pointer.
    default: return "unknown error";
  }
}
