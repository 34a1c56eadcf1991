// pack_diff: packs a raw dump with every choice of the library open, for
// tests of difference images and of settings the dskpak command fixes.
//
//   pack_diff SOURCE OFFSET DEST PARENT C H S [BLOCK_SIZE [COMPRESSION [FLAGS [THREADS]]]]
//
// PARENT "-" packs without a parent.  Otherwise the template carries the
// has-parent flag and the parent's md5, read from the parent's header; when
// the parent cannot be opened, a fixed non-zero md5 stands in, so that the
// library's own handling of the unusable parent is what the test sees.
// Defaults: block size 8, compression 1 (zlib), flags 0, threads 0 (the
// library's default).  OFFSET and the geometry are unsigned decimal, octal
// or hexadecimal numbers.  Exit status: the result code of the packing; 2 on
// a usage error (257 would not survive an exit status).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/stdfile.h"
#include "diskimage/diskimage.h"
#include "program_args.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pack_diff SOURCE OFFSET DEST PARENT|- C H S "
               "[BLOCK_SIZE [COMPRESSION [FLAGS [THREADS]]]]\n");
  return 2;
}

// The parent's md5, or a fixed stand-in when it cannot be opened.
void parent_md5(const char *parent, uint8_t out[16]) {
  std::memset(out, 0x5A, 16);
  diskimage_handle *image = diskimage_open(parent, 0, nullptr);
  if (image == nullptr) return;
  const diskimage_header *header = diskimage_get_header(image);
  if (header != nullptr) std::memcpy(out, header->md5, 16);
  diskimage_close(image);
}

void print_progress(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 8 || argc > 12) return usage();
  uint32_t numbers[8] = {0, 0, 0, 0, 8, DISKIMAGE_COMPRESSION_ZLIB, 0, 0};
  const int positions[8] = {2, 5, 6, 7, 8, 9, 10, 11};
  for (int k = 0; k < 8; ++k) {
    if (positions[k] < argc && !parse_u32(argv[positions[k]], numbers[k])) return usage();
  }
  const char *source = argv[1];
  const char *dest = argv[3];
  const char *parent = std::strcmp(argv[4], "-") == 0 ? nullptr : argv[4];

  diskimage_set_file_interface(&stdfile_interface);
  diskimage_set_threads(numbers[7]);

  diskimage_header templ{};
  templ.cylinders = numbers[1];
  templ.heads = numbers[2];
  templ.sectors = numbers[3];
  templ.block_size = numbers[4];
  templ.compression = numbers[5];
  templ.flags = numbers[6];
  if (parent != nullptr) {
    templ.flags |= DISKIMAGE_FLAG_HAS_PARENT;
    parent_md5(parent, templ.parent_md5);
  }
  const diskimage_error result =
      diskimage_compress(source, numbers[0], dest, &templ, parent, print_progress);
  if (result != DISKIMAGE_ERR_NONE) std::printf("Error during compression: %d\n", result);
  return static_cast<int>(result);
}
