// The deflate header screen must keep exactly the verdicts of its first,
// plain form: that form is kept here, unchanged, as the oracle (a bounds
// check per field, the precode table zeroed and built per call, the
// lengths walked one symbol at a time), and both are run on well-formed
// streams of zlib and libdeflate at several levels and strategies, on
// random dynamic headers built to be valid, on hand-made edge cases, and on
// bit flips, byte changes and truncations of all of them.
#include "diskimage/stream_screen.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "fixtures/deflate_streams.h"
#include "fixtures/test_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- The oracle: the screen as it was first written. ----
using std::size_t;
using std::uint8_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::int32_t;
namespace oracle {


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

}  // namespace oracle

// ---- Stream makers. ----

struct Rng {
  std::uint64_t x;
  std::uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((*this)() % n); }
};

using fx::BitWriter;
using fx::libdeflate_deflate;
using fx::zlib_deflate;

// Text-like data with a vocabulary of `words` words: varied literal sets.
Bytes words_data(std::size_t bytes, std::uint32_t words, Rng &rng) {
  std::vector<std::string> vocab;
  for (std::uint32_t w = 0; w < words; ++w) {
    std::string s;
    for (std::uint32_t k = 0, n = 2 + rng.below(8); k < n; ++k)
      s += static_cast<char>(rng.below(3) == 0 ? rng.below(256) : 'a' + rng.below(26));
    vocab.push_back(s);
  }
  Bytes out;
  while (out.size() < bytes) {
    const std::string &s = vocab[rng.below(words)];
    out.insert(out.end(), s.begin(), s.end());
  }
  out.resize(bytes);
  return out;
}

// Lengths of a random complete prefix code over `used` of `n` symbols
// (`used` >= 2), no length above `max_bits`; `must` is always coded.
std::vector<std::uint8_t> complete_lengths(std::uint32_t n, std::uint32_t used, unsigned max_bits,
                                           std::int32_t must, Rng &rng) {
  std::vector<std::uint8_t> leaves = {0};
  while (leaves.size() < used) {
    const std::uint32_t k = rng.below(static_cast<std::uint32_t>(leaves.size()));
    if (leaves[k] >= max_bits) {
      if (std::all_of(leaves.begin(), leaves.end(), [&](std::uint8_t l) { return l >= max_bits; })) break;
      continue;
    }
    const std::uint8_t d = static_cast<std::uint8_t>(leaves[k] + 1);
    leaves[k] = d;
    leaves.push_back(d);
  }
  std::vector<std::uint32_t> symbols(n);
  std::iota(symbols.begin(), symbols.end(), 0u);
  for (std::uint32_t k = n; k > 1; --k) std::swap(symbols[k - 1], symbols[rng.below(k)]);
  if (must >= 0) std::swap(*std::find(symbols.begin(), symbols.end(), static_cast<std::uint32_t>(must)), symbols[0]);
  std::vector<std::uint8_t> lengths(n, 0);
  for (std::size_t k = 0; k < leaves.size(); ++k) lengths[symbols[k]] = leaves[k];
  return lengths;
}

// A dynamic block header (and one end-of-block code) for the given
// literal/length and distance lengths, run-length coded with random choices;
// with `repeat_first`, three leading zero lengths are coded as a repeat of
// the previous length, which there is not yet.
Bytes dynamic_header(const std::vector<std::uint8_t> &lit, const std::vector<std::uint8_t> &dist,
                     bool final_block, Rng &rng, bool repeat_first = false) {
  std::vector<std::uint8_t> all = lit;
  all.insert(all.end(), dist.begin(), dist.end());
  struct op {
    std::uint32_t sym, extra;
  };
  std::vector<op> ops;
  std::size_t start = 0;
  if (repeat_first && all[0] == 0 && all[1] == 0 && all[2] == 0) {
    ops.push_back({16, 0});
    start = 3;
  }
  for (std::size_t i = start; i < all.size();) {
    std::size_t run = 1;
    while (i + run < all.size() && all[i + run] == all[i]) ++run;
    const std::uint32_t pick = rng.below(4);
    if (all[i] == 0 && run >= 11 && pick != 0) {
      const auto r = static_cast<std::uint32_t>(std::min<std::size_t>(run, 11 + rng.below(128)));
      ops.push_back({18, r - 11});
      i += r;
    } else if (all[i] == 0 && run >= 3 && pick != 0) {
      const auto r = static_cast<std::uint32_t>(std::min<std::size_t>(run, 3 + rng.below(8)));
      ops.push_back({17, r - 3});
      i += r;
    } else if (i > 0 && all[i - 1] == all[i] && run >= 3 && pick != 0) {
      const auto r = static_cast<std::uint32_t>(std::min<std::size_t>(run, 3 + rng.below(4)));
      ops.push_back({16, r - 3});
      i += r;
    } else {
      ops.push_back({all[i], 0});
      ++i;
    }
  }
  std::array<bool, 19> seen{};
  std::uint32_t distinct = 0;
  for (const op &o : ops) distinct += seen[o.sym] ? 0 : (seen[o.sym] = true, 1);
  // The code-length code: complete over the symbols used (and one more
  // when only one is used).
  std::vector<std::uint32_t> used;
  for (std::uint32_t s = 0; s < 19; ++s)
    if (seen[s]) used.push_back(s);
  if (used.size() == 1) used.push_back(used[0] == 0 ? 1 : 0);
  const std::vector<std::uint8_t> shape =
      complete_lengths(static_cast<std::uint32_t>(used.size()), static_cast<std::uint32_t>(used.size()), 7, -1, rng);
  std::array<std::uint8_t, 19> pre{};
  for (std::size_t k = 0; k < used.size(); ++k) pre[used[k]] = shape[k];
  static constexpr std::array<std::uint8_t, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::uint32_t ncode = 19;
  while (ncode > 4 && pre[order[ncode - 1]] == 0) --ncode;
  std::array<std::uint32_t, 19> codes{};
  std::array<std::uint32_t, 9> count{}, next{};
  for (std::uint8_t l : pre) ++count[l];
  count[0] = 0;
  for (unsigned l = 1; l <= 7; ++l) next[l + 1] = (next[l] + count[l]) << 1;
  for (std::uint32_t s = 0; s < 19; ++s)
    if (pre[s] != 0) codes[s] = next[pre[s]]++;

  BitWriter w;
  w.put(final_block ? 1 : 0, 1);
  w.put(2, 2);
  w.put(static_cast<std::uint32_t>(lit.size() - 257), 5);
  w.put(static_cast<std::uint32_t>(dist.size() - 1), 5);
  w.put(ncode - 4, 4);
  for (std::uint32_t k = 0; k < ncode; ++k) w.put(pre[order[k]], 3);
  static constexpr std::array<unsigned, 3> extra_bits = {2, 3, 7};
  for (const op &o : ops) {
    w.code(codes[o.sym], pre[o.sym]);
    if (o.sym >= 16) w.put(o.extra, extra_bits[o.sym - 16]);
  }
  w.put(0, 15);  // room for an end-of-block code
  return w.bytes;
}

// A random dynamic header: mostly complete codes, with counts up to the
// format's 288 and 32 and sometimes incomplete, over-subscribed, empty or
// single-code distance codes and a missing end of block.
Bytes random_dynamic_header(Rng &rng) {
  const std::uint32_t nlen = rng.below(8) == 0 ? 257 + rng.below(32) : 257 + rng.below(30);
  const std::uint32_t ndist = rng.below(8) == 0 ? 1 + rng.below(32) : 1 + rng.below(30);
  std::vector<std::uint8_t> lit =
      complete_lengths(nlen, 2 + rng.below(nlen - 1), 15, rng.below(16) == 0 ? -1 : 256, rng);
  std::vector<std::uint8_t> dist;
  switch (rng.below(8)) {
    case 0:
      dist.assign(ndist, 0);  // empty
      break;
    case 1:
      dist.assign(ndist, 0);
      dist[rng.below(ndist)] = 1;  // one code of one bit
      break;
    default:
      dist = ndist >= 2 ? complete_lengths(ndist, 2 + rng.below(ndist - 1), 15, -1, rng)
                        : std::vector<std::uint8_t>(1, 1);
  }
  switch (rng.below(6)) {
    case 0: {  // incomplete or over-subscribed: one length moved by one
      std::vector<std::uint8_t> &code = rng.below(2) == 0 ? lit : dist;
      std::uint8_t &l = code[rng.below(static_cast<std::uint32_t>(code.size()))];
      l = static_cast<std::uint8_t>(l == 0 ? 1 + rng.below(15) : (l == 15 || rng.below(2) == 0) ? l - 1 : l + 1);
      break;
    }
    default:
      break;
  }
  return dynamic_header(lit, dist, rng.below(16) != 0, rng);
}

// Bit flips, byte changes and truncations of a stream.
void add_mutations(const Bytes &s, Rng &rng, std::vector<Bytes> &out) {
  if (s.empty()) return;
  const std::size_t header_bits = std::min<std::size_t>(s.size() * 8, 96 * 8);
  for (std::size_t bit = 0; bit < header_bits; bit += 1 + rng.below(3)) {
    Bytes m = s;
    m[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    out.push_back(std::move(m));
  }
  for (int k = 0; k < 8; ++k) {
    Bytes m = s;
    m[rng.below(static_cast<std::uint32_t>(std::min<std::size_t>(m.size(), 120)))] =
        static_cast<std::uint8_t>(rng());
    out.push_back(std::move(m));
  }
  for (std::size_t cut = 0; cut < std::min<std::size_t>(s.size(), 120); ++cut)
    out.emplace_back(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut));
}

void expect_same_verdicts(const std::vector<Bytes> &streams, std::size_t &accepted) {
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const bool want = oracle::libdeflate_decides(std::span<const std::uint8_t>(streams[i]));
    ASSERT_EQ(diskimage::libdeflate_decides(streams[i]), want)
        << "stream " << i << " of " << streams[i].size() << " bytes";
    accepted += want ? 1 : 0;
  }
}

// ---- Cases. ----

TEST(StreamScreen, SameVerdictsAsTheOracleOnCompressorStreamsAndMutations) {
  Rng rng{0x9E3779B97F4A7C15ull};
  std::vector<Bytes> inputs;
  for (std::size_t bytes : {512u, 4096u, 65536u}) {
    for (std::uint32_t words : {2u, 20u, 300u}) inputs.push_back(words_data(bytes, words, rng));
    inputs.push_back(fx::make_data(fx::Fill::compressible, bytes, 7));
    inputs.push_back(fx::make_data(fx::Fill::random, bytes, 7));
    inputs.push_back(fx::make_data(fx::Fill::zero, bytes, 7));
  }
  std::vector<Bytes> streams;
  for (const Bytes &data : inputs) {
    for (int level : {1, 6, 9})
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
        streams.push_back(zlib_deflate(data, level, strategy));
    for (int level : {0, 1, 6, 12}) streams.push_back(libdeflate_deflate(data, level));
  }
  std::vector<Bytes> all = streams;
  for (const Bytes &s : streams) add_mutations(s, rng, all);
  std::size_t accepted = 0;
  expect_same_verdicts(all, accepted);
  EXPECT_GT(accepted, all.size() / 20);
  EXPECT_LT(accepted, all.size());
}

TEST(StreamScreen, SameVerdictsAsTheOracleOnRandomDynamicHeaders) {
  Rng rng{0xD1B54A32D192ED03ull};
  std::vector<Bytes> all;
  for (int k = 0; k < 3000; ++k) {
    const Bytes s = random_dynamic_header(rng);
    all.push_back(s);
    if (k % 10 == 0) add_mutations(s, rng, all);
  }
  std::size_t accepted = 0;
  expect_same_verdicts(all, accepted);
  EXPECT_GT(accepted, 1500u);
  EXPECT_LT(accepted, all.size());
}

// Hand-made headers at each of zlib's refusals, and just inside them.
TEST(StreamScreen, SameVerdictsAsTheOracleOnEdgeCases) {
  Rng rng{42};
  std::vector<Bytes> all;
  auto lengths = [](std::uint32_t n, std::uint8_t l) { return std::vector<std::uint8_t>(n, l); };
  // A complete code of 256 8-bit and 1 ... : lit lengths with 286, 287, 288
  // symbols, distance codes of 30, 31, 32 symbols.
  for (std::uint32_t nlen : {257u, 285u, 286u, 287u, 288u})
    for (std::uint32_t ndist : {1u, 2u, 29u, 30u, 31u, 32u}) {
      std::vector<std::uint8_t> lit = lengths(nlen, 0);
      std::fill(lit.begin(), lit.begin() + 128, 8);  // half of the code
      std::fill(lit.begin() + 128, lit.begin() + 256, 9);
      lit[256] = 9;  // one 9-bit code short: incomplete...
      all.push_back(dynamic_header(lit, lengths(ndist, 0), true, rng));
      lit[nlen - 1] = 9;  // ...completed by the last symbol (unless it is 256)
      std::vector<std::uint8_t> dist = lengths(ndist, 0);
      if (ndist >= 2) {
        dist[0] = 1;
        dist[ndist - 1] = 1;
      } else {
        dist[0] = 1;
      }
      all.push_back(dynamic_header(lit, dist, true, rng));
      all.push_back(dynamic_header(lit, dist, false, rng));
      all.push_back(dynamic_header(lit, lengths(ndist, 0), true, rng));  // empty distance code
      dist.assign(ndist, 0);
      dist[ndist - 1] = 1;
      all.push_back(dynamic_header(lit, dist, true, rng));  // one distance code
      dist.assign(ndist, 2);
      all.push_back(dynamic_header(lit, dist, true, rng));  // over-subscribed when above 4
    }
  // Three leading zero lengths, coded as zeros and as a repeat of the
  // previous length before there is one.
  for (bool repeat_first : {false, true}) {
    std::vector<std::uint8_t> lit = lengths(257, 0);
    lit[3] = 1;
    lit[256] = 1;
    all.push_back(dynamic_header(lit, lengths(2, 1), true, rng, repeat_first));
  }
  // A repeat of the previous length as the first code; a repeat past the end.
  for (std::uint32_t first : {16u, 17u, 18u}) {
    BitWriter w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(0, 5);
    w.put(0, 5);
    w.put(0, 4);
    // Code-length code: 16, 17, 18 and 0 with two bits each.
    for (int k = 0; k < 4; ++k) w.put(2, 3);
    const std::array<std::uint32_t, 4> code = {0, 1, 2, 3};  // 0, 16, 17, 18 in symbol order
    const std::uint32_t index = first == 16 ? 1 : first == 17 ? 2 : 3;
    w.code(code[index], 2);
    w.put(3, first == 18 ? 7 : first == 17 ? 3 : 2);
    for (int k = 0; k < 3; ++k) {
      w.code(code[3], 2);
      w.put(127, 7);
    }
    w.put(0, 16);
    all.push_back(w.bytes);
  }
  // Stored blocks, final and not; fixed blocks; the reserved type.
  for (std::uint8_t first : {0, 1, 2, 3, 4, 5, 6, 7}) all.push_back(Bytes{first, 0, 0, 0xff, 0xff});
  all.push_back(Bytes{});
  all.push_back(Bytes{5});
  std::vector<Bytes> edges = all;
  for (const Bytes &s : edges) add_mutations(s, rng, all);
  std::size_t accepted = 0;
  expect_same_verdicts(all, accepted);
  EXPECT_GT(accepted, 10u);
}

}  // namespace
