// read_sectors: reads sectors of an image through the library and writes
// them out, for tests that drive the library as a host would.
//
//   read_sectors [-o OUTPUT] IMAGE FIRST COUNT [PARENT [GRANDPARENT ...]]
//
// The parents are opened from the last named (the root of the chain) to the
// first, each attached to the next, and IMAGE is opened read-only on top.
// The sectors read are written to OUTPUT (standard output without -o), in
// pieces, so any count works in little memory.  Exit status: 0 when every
// sector was read, otherwise the library's result code (of the failed open
// or of the first sector that could not be read), with a one-line note on
// standard error; 2 for a usage error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/stdfile.h"
#include "diskimage/diskimage.h"
#include "program_args.h"

namespace {

constexpr uint32_t kSectorsPerPiece = 256;

struct CloseAll {
  ~CloseAll() { diskimage_close_all(); }
};

struct FileCloser {
  void operator()(FILE *f) const {
    if (f != nullptr && f != stdout) std::fclose(f);
  }
};
using OutFile = std::unique_ptr<FILE, FileCloser>;

int usage() {
  std::fprintf(stderr, "usage: read_sectors [-o OUTPUT] IMAGE FIRST COUNT [PARENT ...]\n");
  return 2;
}

// Opens the chain named by names[0] (the image) .. names[n-1] (the root),
// root first.  Returns the image's handle, or null with the code in the
// last error.
diskimage_handle *open_chain(const std::vector<const char *> &names) {
  diskimage_handle *parent = nullptr;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    parent = diskimage_open(*it, 0, parent);
    if (parent == nullptr) {
      std::fprintf(stderr, "read_sectors: cannot open %s: %d\n", *it,
                   static_cast<int>(diskimage_last_error()));
      return nullptr;
    }
  }
  return parent;
}

int copy_sectors(diskimage_handle *image, uint32_t first, uint32_t count, FILE *out) {
  std::vector<unsigned char> buffer(static_cast<size_t>(kSectorsPerPiece) * DISKIMAGE_SECTOR_SIZE);
  uint64_t done = 0;
  while (done < count) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kSectorsPerPiece, count - done));
    const uint32_t sector = static_cast<uint32_t>(first + done);
    const uint32_t got = diskimage_read(image, sector, want, buffer.data());
    const size_t bytes = static_cast<size_t>(got) * DISKIMAGE_SECTOR_SIZE;
    if (std::fwrite(buffer.data(), 1, bytes, out) != bytes) {
      std::fprintf(stderr, "read_sectors: cannot write the output\n");
      return 2;
    }
    if (got != want) {
      const int code = static_cast<int>(diskimage_last_error());
      std::fprintf(stderr, "read_sectors: sector %u: %d\n", sector + got, code);
      return code != 0 ? code : 2;
    }
    done += got;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int arg = 1;
  const char *output = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
    output = argv[2];
    arg = 3;
  }
  if (argc - arg < 3) return usage();
  uint32_t first = 0;
  uint32_t count = 0;
  if (!parse_u32(argv[arg + 1], first) || !parse_u32(argv[arg + 2], count)) return usage();
  std::vector<const char *> names{argv[arg]};
  for (int i = arg + 3; i < argc; ++i) names.push_back(argv[i]);

  OutFile out(output != nullptr ? std::fopen(output, "wb") : stdout);
  if (!out) {
    std::fprintf(stderr, "read_sectors: cannot create %s\n", output);
    return 2;
  }
  diskimage_set_file_interface(&stdfile_interface);
  CloseAll closer;
  diskimage_handle *image = open_chain(names);
  if (image == nullptr) {
    const int code = static_cast<int>(diskimage_last_error());
    return code != 0 ? code : 2;
  }
  const int status = copy_sectors(image, first, count, out.get());
  if (std::fflush(out.get()) != 0) return 2;
  return status;
}
