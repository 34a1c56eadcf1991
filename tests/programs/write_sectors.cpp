// write_sectors: writes sectors into an image through the library, for
// tests that need an image modified after it was packed.
//
//   write_sectors IMAGE FIRST_SECTOR DATA_FILE [PARENT ...]
//
// Opens the parents (nearest first, opened farthest first) read-only and
// IMAGE writable, and writes the whole of DATA_FILE (a multiple of 512
// bytes) from FIRST_SECTOR on.  Exit status: 0, or the library's result
// code; 100 on a usage or data-file error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/stdfile.h"
#include "diskimage/diskimage.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: write_sectors IMAGE FIRST_SECTOR DATA_FILE [PARENT ...]\n");
    return 100;
  }
  std::ifstream in(argv[3], std::ios::binary);
  const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in || data.empty() || data.size() % DISKIMAGE_SECTOR_SIZE != 0) {
    std::fprintf(stderr, "write_sectors: %s must be a non-empty multiple of 512 bytes\n", argv[3]);
    return 100;
  }
  diskimage_set_file_interface(&stdfile_interface);
  diskimage_handle *parent = nullptr;
  for (int i = argc - 1; i >= 4; --i) {
    parent = diskimage_open(argv[i], 0, parent);
    if (parent == nullptr) {
      std::fprintf(stderr, "write_sectors: cannot open %s (code %d)\n", argv[i], diskimage_last_error());
      diskimage_close_all();
      return diskimage_last_error();
    }
  }
  diskimage_handle *image = diskimage_open(argv[1], 1, parent);
  if (image == nullptr) {
    const int code = diskimage_last_error();
    std::fprintf(stderr, "write_sectors: cannot open %s writable (code %d)\n", argv[1], code);
    diskimage_close_all();
    return code;
  }
  const auto first = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  const auto count = static_cast<uint32_t>(data.size() / DISKIMAGE_SECTOR_SIZE);
  const uint32_t written = diskimage_write(image, first, count, data.data());
  const int code = written == count ? 0 : diskimage_last_error();
  if (code != 0) std::fprintf(stderr, "write_sectors: write failed (code %d)\n", code);
  diskimage_close_all();  // newest first: the image before its parents
  return code;
}
