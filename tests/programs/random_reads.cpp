// random_reads: reads COUNT single sectors at pseudo-random positions of an
// image through diskimage_read() and prints how long that took, for the
// block-size table (bench/block_size_table.sh).
//
//   random_reads IMAGE COUNT SEED
//
// Prints "reads=N seconds=S reads_per_second=R".  Sectors whose block is
// absent count as reads too (they fail fast).  Exit status 0, or 1 for a
// usage error or an image that cannot be opened.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/stdfile.h"
#include "diskimage/diskimage.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: random_reads IMAGE COUNT SEED\n");
    return 1;
  }
  diskimage_set_file_interface(&stdfile_interface);
  diskimage_handle *image = diskimage_open(argv[1], 0, nullptr);
  if (image == nullptr) {
    std::fprintf(stderr, "random_reads: cannot open %s (code %d)\n", argv[1], diskimage_last_error());
    return 1;
  }
  const diskimage_header *h = diskimage_get_header(image);
  const unsigned long count = std::strtoul(argv[2], nullptr, 10);
  std::mt19937 rng(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  const uint64_t sectors = static_cast<uint64_t>(h->cylinders) * h->heads * h->sectors;
  std::uniform_int_distribution<uint64_t> pick(0, sectors - 1);
  std::vector<unsigned char> sector(DISKIMAGE_SECTOR_SIZE);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned long i = 0; i < count; ++i)
    (void)diskimage_read(image, static_cast<uint32_t>(pick(rng)), 1, sector.data());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("reads=%lu seconds=%.3f reads_per_second=%.0f\n", count, seconds,
              seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
  diskimage_close(image);
  return 0;
}
