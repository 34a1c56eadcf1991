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

// One step of the code-length code: the bits to drop (code and repeat
// bits), where the repeat bits start, their mask, the repeat count before
// them, and the length put down (kNoPrevious: the previous one).
struct precode_entry {
  uint8_t drop, code_bits, mask, base, length, unused[3];
};
using precode_table = std::array<precode_entry, 1u << kPrecodeBits>;

// Puts the codes of length L and longer into `table`, a complete
// code-length code given as the symbols of each length (bit s of
// members[l]: symbol s has length l), `code` the first code of length L.
// The table grows from 2^(L-1) entries to 2^L: the entries so far are
// copied to the upper half, where the new bit is one that shorter codes do
// not look at, then the codes of length L go in.  Entries still waiting for
// a longer code are copied along and overwritten later; in a complete code
// every entry ends up written.
template <unsigned L>
void place_codes(const std::array<uint32_t, kPrecodeBits + 1> &members, precode_table &table,
                 uint32_t code) {
  constexpr uint32_t kHalf = 1u << (L - 1);
  std::memcpy(&table[kHalf], &table[0], kHalf * sizeof(precode_entry));
  for (uint32_t m = members[L]; m != 0; m &= m - 1) {
    const precode_symbol &p = kPrecodeSymbols[static_cast<unsigned>(std::countr_zero(m))];
    table[kReverse7[code++] >> (kPrecodeBits - L)] = {
        static_cast<uint8_t>(L + p.extra_bits), static_cast<uint8_t>(L),
        static_cast<uint8_t>((1u << p.extra_bits) - 1), p.base, p.length, {}};
  }
  if constexpr (L < kPrecodeBits) place_codes<L + 1>(members, table, code << 1);
}

// The header of a dynamic first block, with zlib's refusals, every code
// required complete.
bool dynamic_header_decides(std::span<const uint8_t> stored) {
  bit_window in(stored);
  in.drop(3);  // final-block bit and block type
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
  const uint64_t lengths = in.window();
  const uint32_t first = ncode < 18 ? ncode : 18;
  for (uint32_t k = 0; k < first; ++k) add_length(k, static_cast<uint32_t>(lengths >> (3 * k)) & 7);
  in.drop(3 * first);
  if (ncode == 19) add_length(18, in.take(3));
  if (kraft_precode != 1u << kPrecodeBits) return false;
  precode_table table;
  table[0] = {};  // copied up before any code lands on it
  place_codes<1>(members, table, 0);

  // The lengths are not kept: a code is complete exactly when the sum of
  // 2^(15 - length) over its coded symbols is 2^15 (Kraft's equality).
  // One sum runs over both codes.  Three places matter, each reached by
  // one run: symbol 256 (end of block, which must have a code), the last
  // literal/length symbol (where the sum is split) and the last length
  // (where the header ends; a run past it is refused).  `mark` is the
  // position before the next of them, so that each step checks one bound.
  const uint32_t total = nlen + ndist;
  uint32_t sum = 0, literal_sum = 0, previous = kNoPrevious, i = 0, mark = 256;
  bool has_end_of_block = false;
  // One code-length symbol and its repeat bits (at most 14 bits); false
  // once the lengths are all read.
  const auto step = [&] {
    const uint64_t window = in.window();
    const precode_entry &e = table[window & ((1u << kPrecodeBits) - 1)];
    in.drop(e.drop);
    const uint32_t repeat = e.base + (static_cast<uint32_t>(window >> e.code_bits) & e.mask);
    // put / kNoPrevious is 1 for a repeat of the previous length, else 0:
    // the choice is made without a branch, which would guess badly.
    const uint32_t put = e.length;
    const uint32_t length = put ^ ((put ^ previous) & (0u - put / kNoPrevious));
    previous = length;
    const uint32_t weight = kKraftWeight[length];
    const uint32_t next = i + repeat;
    if (next > mark) [[unlikely]] {
      if (i <= 256 && next > 256) has_end_of_block = length != 0;
      if (i < nlen && next >= nlen) literal_sum = sum + (nlen - i) * weight;
      mark = next < nlen ? nlen - 1 : total - 1;
    }
    sum += repeat * weight;
    i = next;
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
    case 5:  // final, dynamic codes
      return dynamic_header_decides(stored);
    default:  // not final, fixed codes (symbols 286, 287, 30 and 31), or reserved
      return false;
  }
}

}  // namespace diskimage
