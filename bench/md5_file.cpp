// md5_file: prints the library's MD5 of each file named, in md5sum's format
// ("<hex>  <name>"), so that the two can be timed on the same input and their
// digests compared.  Exit status 1 when a file cannot be read.
#include "md5/md5.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads in 32 KiB pieces, as md5sum does, so that both pay the same I/O.
constexpr std::size_t kPieceBytes = 32 * 1024;

bool digest_file(const char *name, std::uint8_t digest[16]) {
  File file(std::fopen(name, "rb"));
  if (!file) return false;
  std::vector<std::uint8_t> piece(kPieceBytes);
  md5_context context;
  md5_init(&context);
  std::size_t got = 0;
  while ((got = std::fread(piece.data(), 1, piece.size(), file.get())) != 0) {
    md5_update(&context, piece.data(), got);
  }
  if (std::ferror(file.get())) return false;
  md5_final(digest, &context);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::uint8_t digest[16];
    if (!digest_file(argv[i], digest)) {
      std::fprintf(stderr, "md5_file: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    for (std::uint8_t byte : digest) std::printf("%02x", byte);
    std::printf("  %s\n", argv[i]);
  }
  return status;
}
