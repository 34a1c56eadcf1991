// The parallel block reader and decoder of dsktool: every block handed over
// exactly once, in order, with its own bytes, whatever the thread count and
// block size; a failing block ends the stream with its code; outcomes and
// notes of the decoder come back in the order queued.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/image_builder.h"
#include "parallel_block_decoder.h"
#include "parallel_block_reader.h"

namespace {

// Block b's bytes: a pattern that differs for every block and position.
uint8_t pattern(uint32_t block, std::size_t at) { return static_cast<uint8_t>(block * 131 + at * 7 + (at >> 9)); }

struct ReaderCase {
  uint32_t first, end;
  std::size_t block_bytes;
  unsigned threads;
};

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, EveryBlockOnceInOrderWithItsBytes) {
  const ReaderCase k = GetParam();
  std::atomic<uint32_t> calls{0};
  dsktool::ParallelBlockReader reader(k.first, k.end, k.block_bytes, k.threads,
                                      [&](uint32_t b, std::span<uint8_t> out) {
                                        ++calls;
                                        EXPECT_EQ(out.size(), k.block_bytes);
                                        for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern(b, i);
                                        return DISKIMAGE_ERR_NONE;
                                      });
  dsktool::ParallelBlockReader::Block block;
  uint32_t expected = k.first;
  while (reader.next(block)) {
    ASSERT_EQ(block.index, expected);
    ASSERT_EQ(block.rc, DISKIMAGE_ERR_NONE);
    ASSERT_EQ(block.data.size(), k.block_bytes);
    for (std::size_t i = 0; i < block.data.size(); i += 97) ASSERT_EQ(block.data[i], pattern(expected, i)) << expected;
    ++expected;
  }
  EXPECT_EQ(expected, std::max(k.first, k.end));
  EXPECT_FALSE(reader.next(block)) << "the end stays the end";
  EXPECT_EQ(calls.load(), std::max(k.first, k.end) - k.first) << "no block is read twice";
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReaderTest,
                         ::testing::Values(ReaderCase{0, 0, 4096, 4}, ReaderCase{0, 1, 4096, 4},
                                           ReaderCase{0, 5000, 4096, 1}, ReaderCase{0, 5000, 4096, 8},
                                           ReaderCase{7, 300, 512, 3}, ReaderCase{10, 3, 4096, 2},
                                           ReaderCase{0, 70, 2047 * 512, 6}),
                         [](const auto &info) {
                           const ReaderCase &k = info.param;
                           return "blocks_" + std::to_string(k.first) + "_to_" + std::to_string(k.end) + "_of_" +
                                  std::to_string(k.block_bytes) + "_on_" + std::to_string(k.threads);
                         });

TEST(ReaderFailureTest, FailingBlockIsTheLastHandedOver) {
  for (unsigned threads : {1u, 2u, 8u}) {
    for (uint32_t bad : {0u, 63u, 64u, 1999u}) {
      dsktool::ParallelBlockReader reader(0, 2000, 4096, threads, [&](uint32_t b, std::span<uint8_t> out) {
        std::memset(out.data(), static_cast<int>(b), out.size());
        return b == bad || b == bad + 100 ? DISKIMAGE_ERR_INFLATE_FAILED : DISKIMAGE_ERR_NONE;
      });
      dsktool::ParallelBlockReader::Block block;
      uint32_t seen = 0;
      while (reader.next(block)) {
        ASSERT_EQ(block.index, seen);
        ++seen;
        if (block.index == bad) {
          EXPECT_EQ(block.rc, DISKIMAGE_ERR_INFLATE_FAILED);
        } else {
          ASSERT_EQ(block.rc, DISKIMAGE_ERR_NONE);
          EXPECT_EQ(block.data[100], static_cast<uint8_t>(block.index));
        }
      }
      EXPECT_EQ(seen, bad + 1) << threads << " threads, bad block " << bad;
    }
  }
}

TEST(ReaderFailureTest, StoppingEarlyJoinsTheWorkers) {
  // Destroyed with most blocks unread: must neither hang nor touch freed data.
  for (int round = 0; round < 20; ++round) {
    dsktool::ParallelBlockReader reader(0, 100000, 4096, 8, [](uint32_t, std::span<uint8_t> out) {
      out[0] = 1;
      return DISKIMAGE_ERR_NONE;
    });
    dsktool::ParallelBlockReader::Block block;
    for (int k = 0; k < round; ++k) ASSERT_TRUE(reader.next(block));
  }
}

// Stored forms of a zlib image with 8-sector blocks: good streams, a stream
// with trailing bytes (strictly invalid), garbage and raw blocks, with notes
// between them.
TEST(DecoderTest, OutcomesAndNotesComeBackInQueueOrder) {
  const std::size_t bytes = 4096;
  for (unsigned threads : {1u, 2u, 8u}) {
    std::vector<std::pair<uint32_t, std::string>> seen;
    dsktool::ParallelBlockDecoder decoder(DISKIMAGE_COMPRESSION_ZLIB, 8, threads,
                                          [&](uint32_t block, diskimage_error rc, const std::string &note) {
                                            seen.emplace_back(block, !note.empty() ? note
                                                                     : rc == DISKIMAGE_ERR_NONE ? "ok"
                                                                                                : "bad");
                                          });
    std::vector<std::pair<uint32_t, std::string>> want;
    for (uint32_t b = 0; b < 3000; ++b) {
      fx::Bytes data(bytes);
      for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>((i * b) >> 8);
      fx::Bytes stored = fx::deflate_raw(data);
      std::string verdict = "ok";
      switch (b % 7) {
        case 1:
          stored = data;  // raw
          break;
        case 2:
          stored.push_back(0);  // trailing byte: not one whole stream
          verdict = "bad";
          break;
        case 3:
          stored.assign(100, 0xFF);
          verdict = "bad";
          break;
        case 4:
          decoder.stored_space(50);  // room asked for, then a note instead
          decoder.add_note(b, "note " + std::to_string(b));
          want.emplace_back(b, "note " + std::to_string(b));
          continue;
        default:
          break;
      }
      if (stored.size() > bytes) stored.resize(bytes);
      const std::span<uint8_t> room = decoder.stored_space(static_cast<uint32_t>(stored.size()));
      std::memcpy(room.data(), stored.data(), stored.size());
      decoder.add_stored(b);
      want.emplace_back(b, verdict);
    }
    decoder.finish();
    EXPECT_EQ(seen, want) << threads << " threads";
  }
}

}  // namespace
