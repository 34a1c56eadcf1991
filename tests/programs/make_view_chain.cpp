// make_view_chain: writes the files of one chain of the disk-view case
// table (tests/fixtures/disk_view_cases.json) into a directory, so that
// the tests of every front-end serve, map and read the same chains.
//
//   make_view_chain CHAIN DIR
//
// Prints the files written, nearest first, one a line.  Exit status 0, 1
// when the chain is unknown or a file cannot be written, 2 on a usage error.
#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures/view_cases.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_view_chain CHAIN DIR\n");
    return 2;
  }
  for (const fx::ViewChain &chain : fx::load_view_cases()) {
    if (chain.name != argv[1]) continue;
    for (const auto &[name, bytes] : fx::build_view_chain(chain)) {
      const std::string path = std::string(argv[2]) + "/" + name;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out.flush()) {
        std::fprintf(stderr, "make_view_chain: cannot write %s\n", path.c_str());
        return 1;
      }
      std::printf("%s\n", path.c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "make_view_chain: no chain %s\n", argv[1]);
  return 1;
}
