// MD5 message digest (RFC 1321), computed incrementally.
//
// The message is cut into 64-byte chunks; each chunk is read as sixteen
// little-endian 32-bit words and mixed into the four chaining words by 64
// steps in four rounds of sixteen.  Whole chunks of the caller's input are
// transformed where they lie; only a chunk split across md5_update() calls
// is gathered in the context's buffer.
#include "md5/md5.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// Bytes of one chunk, and the position in the final chunk where the 64-bit
// message length begins.
constexpr std::size_t kChunkBytes = 64;
constexpr std::size_t kLengthOffset = 56;

// The sixteen message words of a chunk, least significant byte first.  The
// memcpy keeps the read free of alignment and aliasing assumptions; on a
// little-endian machine it is one plain load.
inline std::uint32_t load_word(const std::uint8_t *bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = ((word & 0x000000FFu) << 24) | ((word & 0x0000FF00u) << 8) |
           ((word & 0x00FF0000u) >> 8) | ((word & 0xFF000000u) >> 24);
  }
  return word;
}

inline void store_word(std::uint8_t *bytes, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  }
}

// The four auxiliary functions.  F and G are written in the equivalent
// forms that need one operation fewer: F(x,y,z) = z ^ (x & (y ^ z)) and
// G(x,y,z) = (x & z) + (y & ~z) (the two terms never share a set bit, so
// the sum equals the inclusive or).
inline std::uint32_t f_mix(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return z ^ (x & (y ^ z));
}
inline std::uint32_t g_mix(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & z) + (y & ~z);
}
inline std::uint32_t h_mix(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x ^ y ^ z;
}
inline std::uint32_t i_mix(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (x | ~z);
}

// One step: a = b + ((a + mix(b, c, d) + word + constant) <<< shift).
// std::rotl takes the shift modulo 32, so no shift by 32 ever happens.
#define MD5_STEP(mix, a, b, c, d, word, constant, shift)                  \
  do {                                                                    \
    (a) += mix((b), (c), (d)) + (word) + static_cast<std::uint32_t>(constant); \
    (a) = std::rotl((a), (shift)) + (b);                                  \
  } while (0)

// The compression function on one 64-byte chunk.
void md5_transform(std::uint32_t state[4], const std::uint8_t *chunk) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = load_word(chunk + 4 * i);
  }
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];

  // Round 1: words in order, shifts 7 12 17 22.
  MD5_STEP(f_mix, a, b, c, d, x[0], 0xd76aa478, 7);
  MD5_STEP(f_mix, d, a, b, c, x[1], 0xe8c7b756, 12);
  MD5_STEP(f_mix, c, d, a, b, x[2], 0x242070db, 17);
  MD5_STEP(f_mix, b, c, d, a, x[3], 0xc1bdceee, 22);
  MD5_STEP(f_mix, a, b, c, d, x[4], 0xf57c0faf, 7);
  MD5_STEP(f_mix, d, a, b, c, x[5], 0x4787c62a, 12);
  MD5_STEP(f_mix, c, d, a, b, x[6], 0xa8304613, 17);
  MD5_STEP(f_mix, b, c, d, a, x[7], 0xfd469501, 22);
  MD5_STEP(f_mix, a, b, c, d, x[8], 0x698098d8, 7);
  MD5_STEP(f_mix, d, a, b, c, x[9], 0x8b44f7af, 12);
  MD5_STEP(f_mix, c, d, a, b, x[10], 0xffff5bb1, 17);
  MD5_STEP(f_mix, b, c, d, a, x[11], 0x895cd7be, 22);
  MD5_STEP(f_mix, a, b, c, d, x[12], 0x6b901122, 7);
  MD5_STEP(f_mix, d, a, b, c, x[13], 0xfd987193, 12);
  MD5_STEP(f_mix, c, d, a, b, x[14], 0xa679438e, 17);
  MD5_STEP(f_mix, b, c, d, a, x[15], 0x49b40821, 22);

  // Round 2: words 1 + 5i mod 16, shifts 5 9 14 20.
  MD5_STEP(g_mix, a, b, c, d, x[1], 0xf61e2562, 5);
  MD5_STEP(g_mix, d, a, b, c, x[6], 0xc040b340, 9);
  MD5_STEP(g_mix, c, d, a, b, x[11], 0x265e5a51, 14);
  MD5_STEP(g_mix, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  MD5_STEP(g_mix, a, b, c, d, x[5], 0xd62f105d, 5);
  MD5_STEP(g_mix, d, a, b, c, x[10], 0x02441453, 9);
  MD5_STEP(g_mix, c, d, a, b, x[15], 0xd8a1e681, 14);
  MD5_STEP(g_mix, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  MD5_STEP(g_mix, a, b, c, d, x[9], 0x21e1cde6, 5);
  MD5_STEP(g_mix, d, a, b, c, x[14], 0xc33707d6, 9);
  MD5_STEP(g_mix, c, d, a, b, x[3], 0xf4d50d87, 14);
  MD5_STEP(g_mix, b, c, d, a, x[8], 0x455a14ed, 20);
  MD5_STEP(g_mix, a, b, c, d, x[13], 0xa9e3e905, 5);
  MD5_STEP(g_mix, d, a, b, c, x[2], 0xfcefa3f8, 9);
  MD5_STEP(g_mix, c, d, a, b, x[7], 0x676f02d9, 14);
  MD5_STEP(g_mix, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // Round 3: words 5 + 3i mod 16, shifts 4 11 16 23.
  MD5_STEP(h_mix, a, b, c, d, x[5], 0xfffa3942, 4);
  MD5_STEP(h_mix, d, a, b, c, x[8], 0x8771f681, 11);
  MD5_STEP(h_mix, c, d, a, b, x[11], 0x6d9d6122, 16);
  MD5_STEP(h_mix, b, c, d, a, x[14], 0xfde5380c, 23);
  MD5_STEP(h_mix, a, b, c, d, x[1], 0xa4beea44, 4);
  MD5_STEP(h_mix, d, a, b, c, x[4], 0x4bdecfa9, 11);
  MD5_STEP(h_mix, c, d, a, b, x[7], 0xf6bb4b60, 16);
  MD5_STEP(h_mix, b, c, d, a, x[10], 0xbebfbc70, 23);
  MD5_STEP(h_mix, a, b, c, d, x[13], 0x289b7ec6, 4);
  MD5_STEP(h_mix, d, a, b, c, x[0], 0xeaa127fa, 11);
  MD5_STEP(h_mix, c, d, a, b, x[3], 0xd4ef3085, 16);
  MD5_STEP(h_mix, b, c, d, a, x[6], 0x04881d05, 23);
  MD5_STEP(h_mix, a, b, c, d, x[9], 0xd9d4d039, 4);
  MD5_STEP(h_mix, d, a, b, c, x[12], 0xe6db99e5, 11);
  MD5_STEP(h_mix, c, d, a, b, x[15], 0x1fa27cf8, 16);
  MD5_STEP(h_mix, b, c, d, a, x[2], 0xc4ac5665, 23);

  // Round 4: words 7i mod 16, shifts 6 10 15 21.
  MD5_STEP(i_mix, a, b, c, d, x[0], 0xf4292244, 6);
  MD5_STEP(i_mix, d, a, b, c, x[7], 0x432aff97, 10);
  MD5_STEP(i_mix, c, d, a, b, x[14], 0xab9423a7, 15);
  MD5_STEP(i_mix, b, c, d, a, x[5], 0xfc93a039, 21);
  MD5_STEP(i_mix, a, b, c, d, x[12], 0x655b59c3, 6);
  MD5_STEP(i_mix, d, a, b, c, x[3], 0x8f0ccc92, 10);
  MD5_STEP(i_mix, c, d, a, b, x[10], 0xffeff47d, 15);
  MD5_STEP(i_mix, b, c, d, a, x[1], 0x85845dd1, 21);
  MD5_STEP(i_mix, a, b, c, d, x[8], 0x6fa87e4f, 6);
  MD5_STEP(i_mix, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  MD5_STEP(i_mix, c, d, a, b, x[6], 0xa3014314, 15);
  MD5_STEP(i_mix, b, c, d, a, x[13], 0x4e0811a1, 21);
  MD5_STEP(i_mix, a, b, c, d, x[4], 0xf7537e82, 6);
  MD5_STEP(i_mix, d, a, b, c, x[11], 0xbd3af235, 10);
  MD5_STEP(i_mix, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  MD5_STEP(i_mix, b, c, d, a, x[9], 0xeb86d391, 21);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP

// Bytes absorbed so far, from the two 32-bit halves of the count.
inline std::uint64_t byte_count(const md5_context *context) {
  return (static_cast<std::uint64_t>(context->count[1]) << 32) | context->count[0];
}

inline void set_byte_count(md5_context *context, std::uint64_t count) {
  context->count[0] = static_cast<std::uint32_t>(count);
  context->count[1] = static_cast<std::uint32_t>(count >> 32);
}

}  // namespace

extern "C" void md5_init(md5_context *context) {
  context->state[0] = 0x67452301u;
  context->state[1] = 0xefcdab89u;
  context->state[2] = 0x98badcfeu;
  context->state[3] = 0x10325476u;
  context->count[0] = 0;
  context->count[1] = 0;
  std::memset(context->buffer, 0, sizeof context->buffer);
}

extern "C" void md5_update(md5_context *context, const void *bytes, size_t length) {
  if (length == 0) {
    return;
  }
  const auto *input = static_cast<const std::uint8_t *>(bytes);
  const std::uint64_t before = byte_count(context);
  set_byte_count(context, before + length);
  std::size_t held = static_cast<std::size_t>(before % kChunkBytes);

  // Complete the chunk already begun in the buffer, if the input reaches
  // its end; otherwise the input only extends it.
  if (held != 0) {
    const std::size_t room = kChunkBytes - held;
    if (length < room) {
      std::memcpy(context->buffer + held, input, length);
      return;
    }
    std::memcpy(context->buffer + held, input, room);
    md5_transform(context->state, context->buffer);
    input += room;
    length -= room;
  }
  // Whole chunks straight from the input.
  while (length >= kChunkBytes) {
    md5_transform(context->state, input);
    input += kChunkBytes;
    length -= kChunkBytes;
  }
  if (length != 0) {
    std::memcpy(context->buffer, input, length);
  }
}

extern "C" void md5_final(uint8_t digest[16], md5_context *context) {
  const std::uint64_t bit_count = byte_count(context) * 8u;
  std::size_t held = static_cast<std::size_t>(byte_count(context) % kChunkBytes);

  // The 0x80 byte, zeros up to 56 mod 64 (one extra chunk when the length
  // no longer fits in this one), then the bit count, least significant
  // byte first.
  context->buffer[held++] = 0x80;
  if (held > kLengthOffset) {
    std::memset(context->buffer + held, 0, kChunkBytes - held);
    md5_transform(context->state, context->buffer);
    held = 0;
  }
  std::memset(context->buffer + held, 0, kLengthOffset - held);
  store_word(context->buffer + kLengthOffset, static_cast<std::uint32_t>(bit_count));
  store_word(context->buffer + kLengthOffset + 4, static_cast<std::uint32_t>(bit_count >> 32));
  md5_transform(context->state, context->buffer);

  for (int i = 0; i < 4; ++i) {
    store_word(digest + 4 * i, context->state[i]);
  }
  // The context is spent; leave no trace of the message in it.
  std::memset(context, 0, sizeof *context);
}
