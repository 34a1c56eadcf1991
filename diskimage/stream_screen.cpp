// The deflate header screen: the first block's header, parsed with zlib's
// rules, and its codes checked for completeness.
//
// It runs before every libdeflate decode, so it is built to cost little
// next to the decode itself: a 64-bit bit window refilled eight bytes at a
// time, a table for the code-length code that gives each 7-bit window its
// whole step (code bits plus repeat bits, repeat count, length repeated),
// and the literal/length and distance codes judged by integer Kraft sums
// taken a run at a time, so that neither code is ever built.
#include "diskimage/stream_screen.h"

#include <array>
#include <bit>
#include <cstring>

namespace diskimage {
namespace {

// Bits of the stream, least significant first, through a 64-bit window.
// Past the end the window fills with zero bytes, counted, so that the
// header can be read without a bounds check per field and judged truncated
// once at the end (consumed() beyond the stream's bits).
class bit_window {
 public:
  explicit bit_window(std::span<const uint8_t> bytes)
      : begin_(bytes.data()), next_(bytes.data()), end_(bytes.data() + bytes.size()) {
    refill();
  }
  // At least 56 bits held afterwards.
  void refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      window_ |= word << held_;
      next_ += (63 - held_) / 8;
      held_ |= 56;
      return;
    }
    for (; held_ <= 56; held_ += 8) {
      if (next_ < end_)
        window_ |= uint64_t{*next_++} << held_;
      else
        ++padding_;
    }
  }
  void refill_below(unsigned count) {
    if (held_ < count) refill();
  }
  uint64_t window() const { return window_; }
  // The next `count` bits, taken; the caller keeps `count` within what is held.
  uint32_t take(unsigned count) {
    const auto value = static_cast<uint32_t>(window_ & ((uint64_t{1} << count) - 1));
    drop(count);
    return value;
  }
  void drop(unsigned count) {
    window_ >>= count;
    held_ -= count;
  }
  // Whether every bit taken so far was a bit of the stream.
  bool within_stream() const {
    const size_t fed = static_cast<size_t>(next_ - begin_) + padding_;
    return fed * 8 - held_ <= static_cast<size_t>(end_ - begin_) * 8;
  }

 private:
  const uint8_t *begin_;
  const uint8_t *next_;
  const uint8_t *end_;
  uint64_t window_ = 0;
  unsigned held_ = 0;
  size_t padding_ = 0;
};

constexpr unsigned kMaxBits = 15;
constexpr unsigned kPrecodeBits = 7;

// The length the first repeat-previous code would repeat: none.  Its Kraft
// weight alone over-subscribes any code, so a stream that repeats before
// the first length (zlib: "invalid bit length repeat") fails the final
// Kraft check; the run sums stay far below 2^32 (at most 316 x 2^20).
constexpr uint32_t kNoPrevious = 16;

// 2^(15 - length) for lengths 0 (no code: 0) to 15, and the weight of
// kNoPrevious.
constexpr std::array<uint32_t, 17> kKraftWeight = [] {
  std::array<uint32_t, 17> w{};
  for (unsigned l = 1; l <= kMaxBits; ++l) w[l] = uint32_t{1} << (kMaxBits - l);
  w[kNoPrevious] = uint32_t{1} << 20;
  return w;
}();

// 7-bit reversal, for the canonical codes of the code-length code.
constexpr std::array<uint8_t, 128> kReverse7 = [] {
  std::array<uint8_t, 128> r{};
  for (unsigned v = 0; v < 128; ++v)
    for (unsigned k = 0; k < 7; ++k) r[v] |= static_cast<uint8_t>(((v >> k) & 1u) << (6 - k));
  return r;
}();

// What each code-length symbol does: the repeat bits after its code, the
// repeat count before them, and the length it puts down (kNoPrevious: the
// previous one).
struct precode_symbol {
  uint8_t extra_bits, base, length;
};
constexpr std::array<precode_symbol, 19> kPrecodeSymbols = [] {
  std::array<precode_symbol, 19> s{};
  for (uint8_t l = 0; l < 16; ++l) s[l] = {0, 1, l};
  s[16] = {2, 3, kNoPrevious};
  s[17] = {3, 3, 0};
  s[18] = {7, 11, 0};
  return s;
}();

// One step of the code-length code, packed:
//   bits 0-3    bits to drop: code and repeat bits
//   bits 4-7    code bits (where the repeat bits start)
//   bits 8-15   mask of the repeat bits
//   bits 16-23  repeat count before the repeat bits
//   bits 24-31  length put down (kNoPrevious: the previous one)
using precode_table = std::array<uint32_t, 1u << kPrecodeBits>;

// Fills `table` for a complete code-length code, given as the set of
// symbols of each length (bit s of members[l]: symbol s has length l).
// The table grows from 2 entries to 128: before the codes of length l go
// in, the entries so far are copied to the upper half, where the new bit is
// one that shorter codes do not look at.  Entries still waiting for a
// longer code are copied along and then overwritten; in a complete code
// every entry ends up written.
void build_precode_table(const std::array<uint32_t, kPrecodeBits + 1> &members, precode_table &table) {
  uint32_t code = 0, size = 1;
  for (unsigned l = 1; l <= kPrecodeBits; ++l) {
    for (uint32_t k = 0; k < size; ++k) table[size + k] = table[k];
    size *= 2;
    for (uint32_t m = members[l]; m != 0; m &= m - 1) {
      const auto s = static_cast<uint32_t>(std::countr_zero(m));
      const precode_symbol &p = kPrecodeSymbols[s];
      table[kReverse7[code++] >> (kPrecodeBits - l)] =
          (l + p.extra_bits) | l << 4 | ((1u << p.extra_bits) - 1) << 8 | uint32_t{p.base} << 16 |
          uint32_t{p.length} << 24;
    }
    code <<= 1;
  }
}

// The dynamic header, with zlib's refusals, every code required complete.
bool dynamic_header_decides(bit_window &in) {
  in.refill_below(14);
  const uint32_t nlen = in.take(5) + 257, ndist = in.take(5) + 1, ncode = in.take(4) + 4;
  if (nlen > 286 || ndist > 30) return false;

  // The code-length code's lengths, gathered as the symbols of each length,
  // and its Kraft sum in units of 2^-7: complete exactly when it is 2^7.
  static constexpr std::array<uint8_t, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<uint32_t, kPrecodeBits + 1> members{};
  uint32_t kraft_precode = 0;
  const auto add_length = [&](uint32_t k, uint32_t l) {
    members[l] |= 1u << order[k];
    kraft_precode += (1u << kPrecodeBits) >> l & -static_cast<uint32_t>(l != 0);
  };
  in.refill_below(3 * 18);
  const uint64_t window = in.window();
  const uint32_t first = ncode < 18 ? ncode : 18;
  for (uint32_t k = 0; k < first; ++k) add_length(k, static_cast<uint32_t>(window >> (3 * k)) & 7);
  in.drop(3 * first);
  if (ncode == 19) add_length(18, in.take(3));
  if (kraft_precode != 1u << kPrecodeBits) return false;
  precode_table table;
  build_precode_table(members, table);

  // The lengths are not kept: a code is complete exactly when the sum of
  // 2^(15 - length) over its coded symbols is 2^15 (Kraft's equality).
  // One sum runs over both codes; it is split where the literal/length
  // code ends, which a run may cross.
  const uint32_t total = nlen + ndist;
  uint32_t sum = 0, literal_sum = 0, previous = kNoPrevious, i = 0;
  bool has_end_of_block = false;
  // One code-length symbol and its repeat bits: at most 14 bits.  A run
  // past the last length ends the loop with i beyond total.
  const auto step = [&] {
    const uint64_t window = in.window();
    const uint32_t e = table[window & ((1u << kPrecodeBits) - 1)];
    in.drop(e & 15);
    const uint32_t repeat = (e >> 16 & 0xff) + (static_cast<uint32_t>(window >> (e >> 4 & 15)) & (e >> 8 & 0xff));
    const uint32_t put = e >> 24;
    const uint32_t length = put == kNoPrevious ? previous : put;
    previous = length;
    const uint32_t weight = kKraftWeight[length];
    // The run [i, i + repeat) holds the last literal/length symbol, or
    // symbol 256 (end of block).
    if (nlen - 1 - i < repeat) literal_sum = sum + (nlen - i) * weight;
    if (256 - i < repeat) has_end_of_block = length != 0;
    sum += repeat * weight;
    i += repeat;
    return i < total;
  };
  // Four steps to a refill of at least 56 bits.
  do {
    in.refill();
  } while (step() && step() && step() && step());
  constexpr uint32_t kComplete = uint32_t{1} << kMaxBits;
  return i == total && has_end_of_block && literal_sum == kComplete && sum - literal_sum == kComplete &&
         in.within_stream();
}

}  // namespace

bool libdeflate_decides(std::span<const uint8_t> stored) {
  if (stored.empty()) return false;
  // Final-block bit and block type: only a final stored or dynamic block.
  switch (stored[0] & 7u) {
    case 1:  // final, stored
      return true;
    case 5: {  // final, dynamic codes
      bit_window in(stored);
      in.drop(3);
      return dynamic_header_decides(in);
    }
    default:  // not final, fixed codes (symbols 286, 287, 30 and 31), or reserved
      return false;
  }
}

}  // namespace diskimage
