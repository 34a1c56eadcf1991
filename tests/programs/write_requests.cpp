// write_requests: a writer that reports each write once it has returned,
// for tests that kill a writing process and check what it left.
//
//   write_requests IMAGE REQUESTS
//
// REQUESTS holds records of a little-endian 32-bit first sector, a 32-bit
// sector count and count x 512 bytes of data.  IMAGE is opened writable;
// each record is written with one diskimage_write() call (every second one
// is also flushed with diskimage_flush()), and then "ack N" (N counting
// from 1) is printed on
// standard output and flushed.  Exit status: 0 when every request was
// written, otherwise the library's result code; 100 for a usage or
// request-file error.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/stdfile.h"
#include "diskimage/diskimage.h"

namespace {

uint32_t le32(const std::vector<char> &b, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(k)]);
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_requests IMAGE REQUESTS\n");
    return 100;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<char> requests((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  diskimage_set_file_interface(&stdfile_interface);
  diskimage_handle *image = diskimage_open(argv[1], 1, nullptr);
  if (image == nullptr) {
    std::fprintf(stderr, "write_requests: cannot open %s (code %d)\n", argv[1], diskimage_last_error());
    return diskimage_last_error();
  }
  unsigned n = 0;
  for (size_t at = 0; at < requests.size();) {
    if (requests.size() - at < 8) return 100;
    const uint32_t first = le32(requests, at), count = le32(requests, at + 4);
    at += 8;
    if ((requests.size() - at) / DISKIMAGE_SECTOR_SIZE < count) return 100;
    if (diskimage_write(image, first, count, requests.data() + at) != count) {
      std::fprintf(stderr, "write_requests: request %u failed (code %d)\n", n + 1, diskimage_last_error());
      diskimage_close_all();
      return diskimage_last_error();
    }
    at += size_t{count} * DISKIMAGE_SECTOR_SIZE;
    // Every other request is flushed as well, so that a kill lands both in
    // a journal and in a flush.
    if (n % 2 == 1 && diskimage_flush(image) != DISKIMAGE_ERR_NONE) return 100;
    std::printf("ack %u\n", ++n);
    std::fflush(stdout);
  }
  diskimage_close_all();
  return 0;
}
