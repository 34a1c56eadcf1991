// dskpak: packs a raw hard-disk dump into a compressed image file.
//
//   dskpak inputfile outputfile inputoffs cylinders heads sectors
//
// Fixed settings: zlib compression, 8-sector (4096-byte) blocks, no parent,
// a header that does not allow later writing.
//
// Beyond its fixed console texts (summary and progress on standard output,
// errors as shown), dskpak refuses an input that is itself an image (the
// arguments swapped) before creating anything, warns on standard error of
// an input longer or shorter than the geometry, reads a pipe in order, and
// writes the output under a temporary name that is renamed only when the
// image is complete.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/atomic_output.h"
#include "common/geometry_fit.h"
#include "common/raw_source.h"
#include "common/same_file.h"
#include "common/stdfile.h"
#include "diskimage/diskimage.h"

namespace {

constexpr uint32_t kBlockSize = 8;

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
  h.block_size = kBlockSize;
  h.cylinders = static_cast<uint32_t>(cylinders);
  h.heads = static_cast<uint32_t>(heads);
  h.sectors = static_cast<uint32_t>(sectors);
  return h;
}

void warn(const std::string &text) {
  std::fflush(stdout);
  std::fprintf(stderr, "dskpak: warning: %s\n", text.c_str());
}

int compression_failed(int code) {
  std::printf("Error during compression: %d\n", code);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: dskpak inputfile outputfile inputoffs cylinders heads sectors\n");
    return 1;
  }
  install_output_signal_handling();
  const char *input = argv[1];
  const char *output = argv[2];
  const int inputoffs = std::atoi(argv[3]);
  const int cylinders = std::atoi(argv[4]);
  const int heads = std::atoi(argv[5]);
  const int sectors = std::atoi(argv[6]);
  const diskimage_header templ = make_template(cylinders, heads, sectors);
  const auto offset = static_cast<uint32_t>(inputoffs);

  std::printf("Input file:   %s\n", input);
  std::printf("Output file:  %s\n", output);
  std::printf("Input offset: %d\n", inputoffs);
  std::printf("Cylinders:    %d\n", cylinders);
  std::printf("Heads:        %d\n", heads);
  std::printf("Sectors:      %d\n", sectors);
  std::fflush(stdout);

  diskimage_set_file_interface(&stdfile_interface);
  RawSource source;
  if (!source.open(input)) {
    std::fprintf(stderr, "Can't open source file %s!\n", input);
    return 1;
  }
  // Creating the output truncates it: never do that to the dump itself.
  if (same_file(input, output)) {
    std::fprintf(stderr, "Output file %s is the input file!\n", output);
    return 1;
  }
  if (source.is_an_image()) {
    std::fprintf(stderr, "input file %s is already a disk image (did you swap the arguments?)\n", input);
    return 1;
  }
  const bool template_ok = diskimage_check_template(&templ, nullptr) == DISKIMAGE_ERR_NONE;
  const DriveGeometry geometry{templ.cylinders, templ.heads, templ.sectors};
  if (template_ok && source.size()) {
    const uint64_t bytes = *source.size() > offset ? *source.size() - offset : 0;
    if (const std::string w = fit_warning(input, bytes, geometry, kBlockSize); !w.empty()) warn(w);
  }

  AtomicOutput image(output);
  if (!image.create()) return compression_failed(DISKIMAGE_ERR_CANNOT_CREATE);
  image.close_descriptor();  // the library opens the file by name
  const diskimage_error rc = diskimage_compress(source.library_name().c_str(), offset, image.name().c_str(),
                                                &templ, nullptr, report_progress);
  if (rc == DISKIMAGE_ERR_NONE && source.read_errno() != 0)
    return compression_failed(DISKIMAGE_ERR_READ_FAILED);
  if (rc != DISKIMAGE_ERR_NONE) return compression_failed(rc);
  if (source.is_stream()) {
    const uint64_t taken = source.taken();
    const uint64_t read = taken > offset ? taken - offset : 0;
    if (read < geometry.bytes()) warn(fit_warning(input, read, geometry, kBlockSize));
  }
  if (!image.commit()) return compression_failed(DISKIMAGE_ERR_WRITE_FAILED);
  return 0;
}
