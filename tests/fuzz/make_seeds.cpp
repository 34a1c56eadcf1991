// Writes a small seed corpus for the fuzz target into the directory named
// by its argument: valid images of both compressions and several block
// sizes, a difference image, and a few hostile variants, each followed by a
// handful of read and write operations (layout in fuzz_input.h).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/image_builder.h"
#include "fuzz_input.h"

namespace {

using fx::Bytes;

Bytes ops() {
  // read 4 at 0; write 1 at 5; read 8 from the end; write 3 from the end;
  // read 1 at 2; write 8 at 1.
  return {0x06, 0, 0, 0,  0x01, 5, 0, 0xAB, 0x1E, 0, 0, 0,
          0x15, 1, 0, 0x11, 0x00, 2, 0, 0, 0x0F, 1, 0, 0x77};
}

Bytes seed(std::uint8_t mode, const Bytes &image) {
  Bytes out = {mode, static_cast<std::uint8_t>(image.size() & 0xFF),
               static_cast<std::uint8_t>(image.size() >> 8)};
  out.insert(out.end(), image.begin(), image.end());
  const Bytes o = ops();
  out.insert(out.end(), o.begin(), o.end());
  return out;
}

Bytes image(std::uint32_t compression, std::uint32_t bs, std::uint32_t sectors,
            std::uint32_t flags, std::uint8_t md5) {
  diskimage_header h = fx::make_header(compression, bs, 1, 1, sectors, flags, md5);
  if (flags & DISKIMAGE_FLAG_HAS_PARENT) fx::fill_md5(h.parent_md5, 0x50);
  fx::ImageBuilder b(h);
  for (std::uint32_t i = 0; i < h.total_blocks; i += 2) {
    Bytes data(std::size_t{bs} * 512);
    for (std::size_t k = 0; k < data.size(); ++k)
      data[k] = static_cast<std::uint8_t>(i % 3 == 0 ? k * 7 + i : (k / 64) + i);
    if (compression == DISKIMAGE_COMPRESSION_ZLIB && i % 4 == 0) {
      b.add_deflated(i, data);
    } else {
      b.add_raw(i, data);
    }
  }
  return b.build();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::uint32_t w = DISKIMAGE_FLAG_WRITABLE;
  std::vector<Bytes> seeds = {
      seed(fuzzin::alone, image(0, 1, 6, w, 1)),
      seed(fuzzin::alone_writable, image(0, 2, 7, w, 2)),
      seed(fuzzin::alone_writable, image(1, 4, 13, w, 3)),
      seed(fuzzin::alone_writable | (7 << 2), image(1, 8, 30, w, 4)),
      seed(fuzzin::as_child | (3 << 2), image(1, 2, 20, w | DISKIMAGE_FLAG_HAS_PARENT, 5)),
      seed(fuzzin::as_child, image(0, 1, 9, w | DISKIMAGE_FLAG_HAS_PARENT, 6)),
      seed(fuzzin::as_parent | (1 << 2), image(1, 3, 17, w, 7)),
      seed(fuzzin::as_parent, image(0, 5, 11, 0, 8)),
      seed(fuzzin::alone_writable, image(1, 40, 80, w, 9)),
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(dir + "/seed" + std::to_string(i), std::ios::binary);
    out.write(reinterpret_cast<const char *>(seeds[i].data()),
              static_cast<std::streamsize>(seeds[i].size()));
    if (!out) {
      std::fprintf(stderr, "cannot write seed %zu\n", i);
      return 1;
    }
  }
  return 0;
}
