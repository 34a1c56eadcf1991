/*
 * Keeps intact copies of the arguments for parsing, then overwrites the original memory with the
 * redacted text.
 */
#include "process_title.h"

#include <cstring>

#include "remote_names.h"

namespace dsktool {

ProgramArguments::ProgramArguments(int argc, char **argv) : words_(argv, argv + argc) {
  // Taken once words_ is full, since growing that vector could move the strings and leave these
  // pointers dangling.
  for (std::string &word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
  for (int i = 0; i < argc; ++i) {
    const std::size_t length = std::strlen(argv[i]);
    const std::string shown = hide_url_secrets(argv[i]);
    if (shown.size() >= length || shown == argv[i]) continue;  // redaction only ever shortens
    std::memcpy(argv[i], shown.data(), shown.size());
    std::memset(argv[i] + shown.size(), 0, length - shown.size());
  }
}

}  // namespace dsktool
