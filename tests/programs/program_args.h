// Argument parsing shared by the test helper programs.
#ifndef TESTS_PROGRAMS_PROGRAM_ARGS_H
#define TESTS_PROGRAMS_PROGRAM_ARGS_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// A whole argument as an unsigned 32-bit number (decimal, 0x hex or 0
// octal); false for anything else.
inline bool parse_u32(const char *text, uint32_t &value) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

#endif
