// dskpak: packs a raw hard-disk dump into a compressed image file.
//
//   dskpak inputfile outputfile inputoffs cylinders heads sectors
//
// Fixed settings: zlib compression, 8-sector (4096-byte) blocks, no parent,
// a header that does not allow later writing.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/same_file.h"
#include "common/stdfile.h"
#include "diskimage/diskimage.h"

namespace {

// Prints the library's progress line as it comes, without a newline.
void report_progress(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

diskimage_header make_template(int cylinders, int heads, int sectors) {
  diskimage_header h{};
  h.flags = 0;
  h.compression = DISKIMAGE_COMPRESSION_ZLIB;
  h.block_size = 8;
  h.cylinders = static_cast<uint32_t>(cylinders);
  h.heads = static_cast<uint32_t>(heads);
  h.sectors = static_cast<uint32_t>(sectors);
  return h;
}

// The input must exist and be readable before anything else happens.
bool input_opens(const char *name) {
  std::FILE *f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: dskpak inputfile outputfile inputoffs cylinders heads sectors\n");
    return 1;
  }
  const char *input = argv[1];
  const char *output = argv[2];
  const int inputoffs = std::atoi(argv[3]);
  const int cylinders = std::atoi(argv[4]);
  const int heads = std::atoi(argv[5]);
  const int sectors = std::atoi(argv[6]);
  const diskimage_header templ = make_template(cylinders, heads, sectors);

  std::printf("Input file:   %s\n", input);
  std::printf("Output file:  %s\n", output);
  std::printf("Input offset: %d\n", inputoffs);
  std::printf("Cylinders:    %d\n", cylinders);
  std::printf("Heads:        %d\n", heads);
  std::printf("Sectors:      %d\n", sectors);
  std::fflush(stdout);

  if (!input_opens(input)) {
    std::fprintf(stderr, "Can't open source file %s!\n", input);
    return 1;
  }
  // Creating the output truncates it: never do that to the dump itself.
  if (same_file(input, output)) {
    std::fprintf(stderr, "Output file %s is the input file!\n", output);
    return 1;
  }

  diskimage_set_file_interface(&stdfile_interface);
  const diskimage_error rc = diskimage_compress(input, static_cast<uint32_t>(inputoffs), output,
                                                &templ, nullptr, report_progress);
  if (rc != DISKIMAGE_ERR_NONE) {
    std::printf("Error during compression: %d\n", static_cast<int>(rc));
    return 1;
  }
  return 0;
}
