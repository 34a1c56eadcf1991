// remote_image_copy: opens an image through the remote file table (a URL, an
// s3:// name or a local path) and writes its whole disk to a file, for tests
// that drive the table as a host does.
//
//   remote_image_copy [--s3-endpoint URL] [--s3-region REGION] [--s3-path-style]
//               [--s3-profile NAME] [--insecure] [--ca-file PEM]
//               [--retries N] [--timeout SECONDS] [--readahead BYTES]
//               [--pause] IMAGE OUTPUT
//
// --pause prints "opened" on standard output once IMAGE is open and waits
// for a line on standard input before reading, so that a test can change
// the object between the open and the reads.
// Exit status: 0 when the whole disk was written; 4 when IMAGE cannot be
// opened, 1 when a read fails, each with one line on standard error that
// holds diskimage_remote_last_error() (never IMAGE itself, which may carry a
// signature); 2 for a usage error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diskimage/diskimage.h"
#include "diskimage/posix/diskimage_posix.h"
#include "diskimage/remote/diskimage_remote.h"
#include "program_args.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: remote_image_copy [--s3-endpoint URL] [--s3-region REGION] [--s3-path-style] "
               "[--s3-profile NAME] [--insecure] [--ca-file PEM] [--retries N] [--timeout SECONDS] "
               "[--readahead BYTES] [--pause] IMAGE OUTPUT\n");
  return 2;
}

struct CloseAll {
  ~CloseAll() { diskimage_close_all(); }
};

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

// The remote table's words for the last failure, else the library's.
std::string reason() {
  const char *remote = diskimage_remote_last_error();
  if (remote != nullptr && *remote != '\0') return remote;
  return diskimage_error_text(static_cast<int>(diskimage_last_error()));
}

}  // namespace

int main(int argc, char **argv) {
  diskimage_remote_options options;
  diskimage_remote_default_options(&options);
  std::vector<const char *> names;
  bool pause = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--s3-endpoint" && has_value) {
      options.s3_endpoint = argv[++i];
    } else if (arg == "--s3-region" && has_value) {
      options.s3_region = argv[++i];
    } else if (arg == "--s3-profile" && has_value) {
      options.s3_profile = argv[++i];
    } else if (arg == "--s3-path-style") {
      options.s3_path_style = 1;
    } else if (arg == "--readahead" && has_value) {
      uint32_t bytes = 0;
      if (!parse_u32(argv[++i], bytes)) return usage();
      options.readahead_bytes = bytes;
    } else if (arg == "--pause") {
      pause = true;
    } else if (arg == "--insecure") {
      options.insecure = 1;
    } else if (arg == "--ca-file" && has_value) {
      options.ca_file = argv[++i];
    } else if (arg == "--retries" && has_value) {
      if (!parse_u32(argv[++i], options.retries)) return usage();
    } else if (arg == "--timeout" && has_value) {
      if (!parse_u32(argv[++i], options.timeout_seconds)) return usage();
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      return usage();
    } else {
      names.push_back(argv[i]);
    }
  }
  if (names.size() != 2) return usage();
  if (diskimage_remote_configure(&options) != 0) {
    std::fprintf(stderr, "remote_image_copy: the remote options were refused\n");
    return 2;
  }
  diskimage_remote_install(diskimage_posix_files());
  CloseAll close_all;

  diskimage_handle *image = diskimage_open(names[0], 0, nullptr);
  if (image == nullptr) {
    std::fprintf(stderr, "remote_image_copy: cannot open the image: %s\n", reason().c_str());
    return 4;
  }
  if (pause) {
    std::printf("opened\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
  }
  std::unique_ptr<FILE, FileCloser> out(std::fopen(names[1], "wb"));
  if (!out) {
    std::fprintf(stderr, "remote_image_copy: cannot create %s: %s\n", names[1], std::strerror(errno));
    return 2;
  }
  const uint64_t size = diskimage_disk_size(image);
  std::vector<unsigned char> buffer(1 << 20);
  for (uint64_t offset = 0; offset < size;) {
    const uint64_t want = std::min<uint64_t>(buffer.size(), size - offset);
    const uint64_t got = diskimage_pread(image, buffer.data(), want, offset);
    if (got != want) {
      std::fprintf(stderr, "remote_image_copy: read at byte %llu failed: %s\n",
                   static_cast<unsigned long long>(offset + got), reason().c_str());
      return 1;
    }
    if (std::fwrite(buffer.data(), 1, want, out.get()) != want) {
      std::fprintf(stderr, "remote_image_copy: cannot write %s\n", names[1]);
      return 2;
    }
    offset += want;
  }
  if (std::fclose(out.release()) != 0) {
    std::fprintf(stderr, "remote_image_copy: cannot write %s\n", names[1]);
    return 2;
  }
  return 0;
}
