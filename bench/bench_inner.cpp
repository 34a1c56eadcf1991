// Inner pieces of a pack, timed with Google Benchmark:
//  - md5_update throughput on buffers of several sizes (the serial part);
//  - raw deflate (level 9, window bits -15, memory level 8) of one 4 KiB
//    block, the stream set up once and reset per block as a pack does, on
//    three kinds of block: all zero, random, and the bytes of this very
//    program (machine code and tables, typical of a system disk).
#include "md5/md5.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kBlockBytes = 4096;

std::vector<std::uint8_t> random_bytes(std::size_t length) {
  std::vector<std::uint8_t> data(length);
  std::mt19937 generator(42);
  for (auto &byte : data) byte = static_cast<std::uint8_t>(generator());
  return data;
}

// The bytes of this executable, at least one block (padded with zeros).
const std::vector<std::uint8_t> &program_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < kBlockBytes) data.resize(kBlockBytes);
    return data;
  }();
  return bytes;
}

void BM_Md5Update(benchmark::State &state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> data = random_bytes(length);
  md5_context context;
  md5_init(&context);
  for (auto _ : state) {
    md5_update(&context, data.data(), data.size());
    benchmark::DoNotOptimize(context.state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_Md5Update)->Arg(64)->Arg(4096)->Arg(1 << 20);

// A whole digest of one block, init to final, as an uncached block costs.
void BM_Md5Block(benchmark::State &state) {
  const std::vector<std::uint8_t> data = random_bytes(kBlockBytes);
  std::uint8_t digest[16];
  for (auto _ : state) {
    md5_context context;
    md5_init(&context);
    md5_update(&context, data.data(), data.size());
    md5_final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBlockBytes));
}
BENCHMARK(BM_Md5Block);

// Owns one raw deflate stream at the pack's settings.
class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&stream_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  Deflater(const Deflater &) = delete;
  Deflater &operator=(const Deflater &) = delete;

  bool ok() const { return ok_; }

  // Compresses one block into `out`; returns the stored length, or 0 when
  // the stream fails or the result would not be shorter than the block.
  std::size_t compress(const std::uint8_t *block, std::vector<std::uint8_t> &out) {
    if (deflateReset(&stream_) != Z_OK) return 0;
    stream_.next_in = const_cast<Bytef *>(block);
    stream_.avail_in = static_cast<uInt>(kBlockBytes);
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return 0;
    return out.size() - stream_.avail_out;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

enum BlockKind { kZero = 0, kRandom = 1, kProgram = 2 };

void BM_DeflateBlock(benchmark::State &state) {
  std::vector<std::uint8_t> blocks;
  switch (state.range(0)) {
    case kZero: blocks.assign(kBlockBytes, 0); state.SetLabel("zero"); break;
    case kRandom: blocks = random_bytes(kBlockBytes * 64); state.SetLabel("random"); break;
    default: blocks = program_bytes(); state.SetLabel("program"); break;
  }
  const std::size_t count = blocks.size() / kBlockBytes;
  Deflater deflater;
  if (!deflater.ok()) {
    state.SkipWithError("deflateInit2 failed");
    return;
  }
  std::vector<std::uint8_t> out(kBlockBytes - 1);
  std::size_t next = 0;
  std::uint64_t stored = 0;
  for (auto _ : state) {
    const std::size_t length = deflater.compress(blocks.data() + next * kBlockBytes, out);
    stored += length == 0 ? kBlockBytes : length;
    benchmark::DoNotOptimize(out.data());
    next = (next + 1) % count;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBlockBytes));
  state.counters["stored_ratio"] = state.iterations() == 0
      ? 0.0 : static_cast<double>(stored) / (static_cast<double>(state.iterations()) * kBlockBytes);
}
BENCHMARK(BM_DeflateBlock)->Arg(kZero)->Arg(kRandom)->Arg(kProgram);

}  // namespace

BENCHMARK_MAIN();
