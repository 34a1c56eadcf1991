// The deflate header screen: the first block's header, parsed with zlib's
// rules, and its codes checked for completeness.
#include "diskimage/stream_screen.h"

#include <array>

namespace diskimage {
namespace {

// Bits of the stream, least significant first, through a 64-bit window;
// reading past the end fails.
class bit_reader {
 public:
  explicit bit_reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool bits(unsigned count, uint32_t &value) {
    if (!fill(count)) return false;
    value = static_cast<uint32_t>(window_ & ((uint64_t{1} << count) - 1));
    drop(count);
    return true;
  }
  // The next `count` bits without taking them; bits past the end read as 0,
  // and have_bits() says how many are real.
  uint32_t peek(unsigned count) {
    fill(count);
    return static_cast<uint32_t>(window_ & ((uint64_t{1} << count) - 1));
  }
  unsigned have_bits() const { return held_; }
  void drop(unsigned count) {
    window_ >>= count;
    held_ -= count;
  }

 private:
  bool fill(unsigned count) {
    if (held_ >= count) return true;
    if (bytes_.size() - next_ >= 8) {
      // Whole bytes up to 56 held bits at once.
      uint64_t word = 0;
      for (unsigned k = 0; k < 8; ++k) word |= uint64_t{bytes_[next_ + k]} << (8 * k);
      window_ |= word << held_;
      next_ += (63 - held_) / 8;
      held_ |= 56;
      return true;
    }
    while (held_ < count && next_ < bytes_.size()) {
      window_ |= uint64_t{bytes_[next_++]} << held_;
      held_ += 8;
    }
    return held_ >= count;
  }
  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
  uint64_t window_ = 0;
  unsigned held_ = 0;
};

constexpr unsigned kMaxBits = 15;

// Whether a list of code lengths makes a complete prefix code (neither
// over-subscribed nor leaving codes unused).
bool complete_code(std::span<const uint8_t> lengths) {
  std::array<int32_t, kMaxBits + 1> count{};
  for (uint8_t l : lengths) ++count[l];
  int32_t left = 1;  // codes still free at the current length
  for (unsigned l = 1; l <= kMaxBits; ++l) {
    left = left * 2 - count[l];
    if (left < 0) return false;
  }
  return left == 0;
}

// A complete precode (lengths up to 7) as a table indexed by the next 7
// bits of the stream: symbol and code length.
class precode_table {
 public:
  explicit precode_table(std::span<const uint8_t, 19> lengths) {
    std::array<uint32_t, 9> count{}, next{};
    for (uint8_t l : lengths) ++count[l];
    count[0] = 0;
    for (unsigned l = 1; l <= 7; ++l) next[l + 1] = (next[l] + count[l]) << 1;
    for (uint32_t s = 0; s < 19; ++s) {
      const unsigned l = lengths[s];
      if (l == 0) continue;
      const uint32_t code = next[l]++;
      uint32_t reversed = 0;
      for (unsigned k = 0; k < l; ++k) reversed |= ((code >> k) & 1u) << (l - 1 - k);
      for (uint32_t fill = 0; fill < (1u << (7 - l)); ++fill)
        entry_[reversed | (fill << l)] = static_cast<uint16_t>(s << 4 | l);
    }
  }
  bool decode(bit_reader &in, uint32_t &out) const {
    const uint16_t e = entry_[in.peek(7)];
    const unsigned l = e & 15u;
    if (l == 0 || l > in.have_bits()) return false;
    in.drop(l);
    out = e >> 4;
    return true;
  }

 private:
  std::array<uint16_t, 128> entry_{};
};

// The dynamic header, with zlib's refusals, every code required complete.
bool dynamic_header_decides(bit_reader &in) {
  uint32_t hlit = 0, hdist = 0, hclen = 0;
  if (!in.bits(5, hlit) || !in.bits(5, hdist) || !in.bits(4, hclen)) return false;
  const uint32_t nlen = hlit + 257, ndist = hdist + 1, ncode = hclen + 4;
  if (nlen > 286 || ndist > 30) return false;

  static constexpr std::array<uint8_t, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, 19> code_lengths{};
  for (uint32_t k = 0; k < ncode; ++k) {
    uint32_t v = 0;
    if (!in.bits(3, v)) return false;
    code_lengths[order[k]] = static_cast<uint8_t>(v);
  }
  if (!complete_code(code_lengths)) return false;
  const precode_table precode(code_lengths);

  // The lengths are not kept: a code is complete exactly when the sum of
  // 2^(15 - length) over its coded symbols is 2^15 (Kraft's equality).
  uint32_t kraft_lit = 0, kraft_dist = 0, previous = 0;
  bool has_end_of_block = false;
  const auto take = [&](uint32_t i, uint32_t length) {
    if (length != 0) (i < nlen ? kraft_lit : kraft_dist) += uint32_t{1} << (kMaxBits - length);
    if (i == 256) has_end_of_block = length != 0;
  };
  for (uint32_t i = 0; i < nlen + ndist;) {
    uint32_t sym = 0;
    if (!precode.decode(in, sym)) return false;
    if (sym < 16) {
      take(i++, sym);
      previous = sym;
      continue;
    }
    uint32_t repeat = 0, value = 0, extra = 0;
    if (sym == 16) {
      if (i == 0 || !in.bits(2, extra)) return false;
      value = previous;
      repeat = 3 + extra;
    } else if (sym == 17) {
      if (!in.bits(3, extra)) return false;
      repeat = 3 + extra;
    } else {
      if (!in.bits(7, extra)) return false;
      repeat = 11 + extra;
    }
    if (i + repeat > nlen + ndist) return false;
    while (repeat-- > 0) take(i++, value);
    previous = value;
  }
  constexpr uint32_t kComplete = uint32_t{1} << kMaxBits;
  return has_end_of_block && kraft_lit == kComplete && kraft_dist == kComplete;
}

}  // namespace

bool libdeflate_decides(std::span<const uint8_t> stored) {
  bit_reader in(stored);
  uint32_t final_block = 0, type = 0;
  if (!in.bits(1, final_block) || !in.bits(2, type) || final_block == 0) return false;
  switch (type) {
    case 0:
      return true;
    case 1:
      return false;  // fixed codes define symbols 286, 287, 30 and 31
    case 2:
      return dynamic_header_decides(in);
    default:
      return false;
  }
}

}  // namespace diskimage
