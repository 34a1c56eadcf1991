// MD5: known digests, agreement with the system's md5sum, and independence
// from how the input is split across md5_update() calls.
#include "md5/md5.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string to_hex(const std::array<std::uint8_t, 16> &digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string digest_of(const std::uint8_t *bytes, std::size_t length) {
  md5_context context;
  md5_init(&context);
  md5_update(&context, bytes, length);
  std::array<std::uint8_t, 16> digest{};
  md5_final(digest.data(), &context);
  return to_hex(digest);
}

std::string digest_of(std::string_view text) {
  return digest_of(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// The digest of `data` fed in pieces of the given sizes (the last piece takes
// whatever is left).
std::string digest_in_pieces(const std::vector<std::uint8_t> &data,
                             const std::vector<std::size_t> &pieces) {
  md5_context context;
  md5_init(&context);
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    md5_update(&context, data.data() + at, piece);
    at += piece;
  }
  md5_update(&context, data.data() + at, data.size() - at);
  std::array<std::uint8_t, 16> digest{};
  md5_final(digest.data(), &context);
  return to_hex(digest);
}

// Bytes that differ from position to position and from word to word, so a
// wrong word order, byte order or padding position changes the digest.
std::vector<std::uint8_t> patterned_bytes(std::size_t length) {
  std::vector<std::uint8_t> data(length);
  std::uint32_t x = 0x12345678u;
  for (auto &byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 23);
  }
  return data;
}

TEST(Md5KnownDigests, Rfc1321TestSuite) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(digest_of(text), expected) << "input \"" << text << "\"";
  }
}

// The lengths at which the padding changes shape: 55 leaves room for the
// 0x80 byte and the length in one chunk, 56 to 63 need a second chunk, 64
// and 65 start one.
TEST(Md5KnownDigests, PaddingBoundaryLengths) {
  const std::pair<std::size_t, std::string_view> cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto &[length, expected] : cases) {
    EXPECT_EQ(digest_of(std::string(length, 'a')), expected) << length << " x 'a'";
  }
}

// Writes files of every length 0 to 200 and asks the system's md5sum for all
// of them in one run.
class Md5AgainstMd5sum : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/md5_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // md5sum's output, file name -> hex digest.
  std::map<std::string, std::string> run_md5sum(const std::vector<std::string> &names) {
    std::string command = "cd '" + directory_.string() + "' && md5sum";
    for (const auto &name : names) {
      command += " " + name;
    }
    std::map<std::string, std::string> digests;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run md5sum";
      return digests;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::istringstream fields(line);
      std::string digest, name;
      fields >> digest >> name;
      digests[name] = digest;
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return digests;
  }

  std::filesystem::path directory_;
};

TEST_F(Md5AgainstMd5sum, EveryLengthUpTo200) {
  const std::vector<std::uint8_t> data = patterned_bytes(200);
  std::vector<std::string> names;
  for (std::size_t length = 0; length <= 200; ++length) {
    names.push_back("len" + std::to_string(length));
    std::ofstream out(directory_ / names.back(), std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(length));
    ASSERT_TRUE(out.good());
  }
  const auto expected = run_md5sum(names);
  ASSERT_EQ(expected.size(), names.size());
  for (std::size_t length = 0; length <= 200; ++length) {
    EXPECT_EQ(digest_of(data.data(), length), expected.at(names[length]))
        << "length " << length;
  }
}

TEST_F(Md5AgainstMd5sum, LargeInputFromUnalignedAddress) {
  // One megabyte plus an odd tail, read from an address that is not a
  // multiple of 4: whole chunks are taken straight from the input there.
  const std::size_t length = (1u << 20) + 37;
  const std::vector<std::uint8_t> data = patterned_bytes(length + 1);
  {
    std::ofstream out(directory_ / "large", std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data() + 1),
              static_cast<std::streamsize>(length));
    ASSERT_TRUE(out.good());
  }
  const auto expected = run_md5sum({"large"});
  ASSERT_EQ(expected.count("large"), 1u);
  EXPECT_EQ(digest_of(data.data() + 1, length), expected.at("large"));
}

// Every way of cutting the input in two, for lengths around the chunk and
// padding boundaries, gives the digest of the whole.
TEST(Md5Splits, EveryTwoWaySplit) {
  for (std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
    const std::vector<std::uint8_t> data = patterned_bytes(length);
    const std::string whole = digest_of(data.data(), data.size());
    for (std::size_t split = 0; split <= length; ++split) {
      EXPECT_EQ(digest_in_pieces(data, {split}), whole)
          << "length " << length << " split at " << split;
    }
  }
}

TEST(Md5Splits, EveryThreeWaySplitOf130Bytes) {
  const std::vector<std::uint8_t> data = patterned_bytes(130);
  const std::string whole = digest_of(data.data(), data.size());
  for (std::size_t first = 0; first <= data.size(); ++first) {
    for (std::size_t second = 0; first + second <= data.size(); ++second) {
      ASSERT_EQ(digest_in_pieces(data, {first, second}), whole)
          << "pieces " << first << ", " << second;
    }
  }
}

TEST(Md5Splits, BlockAtOnceEqualsByteByByteAndUnevenPieces) {
  const std::vector<std::uint8_t> data = patterned_bytes(4096);
  const std::string whole = digest_of(data.data(), data.size());

  EXPECT_EQ(digest_in_pieces(data, std::vector<std::size_t>(4095, 1)), whole) << "one-byte updates";

  // Pieces that keep the buffer partly filled across many chunks.
  std::vector<std::size_t> uneven;
  std::size_t total = 0;
  for (std::size_t piece = 1; total + piece <= data.size(); piece = piece % 150 + 7) {
    uneven.push_back(piece);
    total += piece;
  }
  EXPECT_EQ(digest_in_pieces(data, uneven), whole) << "uneven pieces";

  // Zero-length updates in between change nothing.
  EXPECT_EQ(digest_in_pieces(data, {0, 100, 0, 0, 3000, 0}), whole) << "empty updates";
}

// The byte count is kept in two 32-bit halves; the low half must carry into
// the high one.  Hashing 4 GiB for real is too slow, so the count is started
// just below 2^32 (on a chunk boundary, the buffer empty).
TEST(Md5Count, LowHalfCarriesIntoHighHalf) {
  md5_context context;
  md5_init(&context);
  context.count[0] = 0xFFFFFFC0u;
  const std::vector<std::uint8_t> data = patterned_bytes(130);
  md5_update(&context, data.data(), data.size());
  EXPECT_EQ(context.count[0], 130u - 64u);
  EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5Count, CountsEveryByteAbsorbed) {
  md5_context context;
  md5_init(&context);
  const std::vector<std::uint8_t> data = patterned_bytes(1000);
  md5_update(&context, data.data(), 10);
  md5_update(&context, data.data(), 1000);
  md5_update(&context, data.data(), 0);
  EXPECT_EQ(context.count[0], 1010u);
  EXPECT_EQ(context.count[1], 0u);
}

TEST(Md5Context, ReinitialisedContextGivesAFreshDigest) {
  md5_context context;
  md5_init(&context);
  md5_update(&context, "garbage", 7);
  std::array<std::uint8_t, 16> digest{};
  md5_final(digest.data(), &context);
  md5_init(&context);
  md5_update(&context, "abc", 3);
  md5_final(digest.data(), &context);
  EXPECT_EQ(to_hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
