// The fuzz target's input layout, shared by the target and the seed maker.
//
//   byte 0        mode: bits 0-1 how the image is opened (0 alone, 1 as the
//                 child of a generated parent, 2 as the parent of a
//                 generated child, 3 alone and writable), bits 2-7 the
//                 generated partner's block size (1 + value)
//   bytes 1-2     image length L, little-endian (at most kMaxImage)
//   bytes 3..     L bytes: the image file
//   then          operations, kOpSize bytes each:
//                   byte 0: bit 0 read/write, bits 1-3 count - 1,
//                           bit 4 address from the end of the image
//                   bytes 1-2: sector (little-endian), folded into the
//                           image's sector range plus a little beyond
//                   byte 3: seed of the data written
#ifndef TESTS_FUZZ_FUZZ_INPUT_H
#define TESTS_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace fuzzin {

constexpr std::size_t kPrefix = 3;
constexpr std::size_t kMaxImage = 60000;
constexpr std::size_t kOpSize = 4;
constexpr std::size_t kMaxOps = 48;

enum Mode : std::uint8_t { alone = 0, as_child = 1, as_parent = 2, alone_writable = 3 };

}  // namespace fuzzin

#endif  // TESTS_FUZZ_FUZZ_INPUT_H
