// dsktool check IMAGE: the consistency of the image file itself, read raw
// with the format's own codecs, so that it also reports on a file the
// library refuses to open.
//
// Output on standard output: one line per problem ("header: ...",
// "map: ...", "block N: ..."), then "dead space: D bytes", then one verdict:
//   check: clean                      exit 0
//   check: clean, D dead bytes        exit 3
//   check: damaged, P problems        exit 2 (also when IMAGE cannot be read)
#include <algorithm>
#include <array>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "commands.h"
#include "force_share_option.h"
#include "error_text.h"
#include "image_chain.h"
#include "image_stats.h"
#include "parallel_block_decoder.h"
#include "raw_image_file.h"
#include "exit_status.h"
#include "subcommand.h"

namespace dsktool {

namespace {

constexpr std::array<char, 8> cookie = {'E', 'n', 'd', 'O', 'f', 'L', 'i', 's'};

struct CheckArgs {
  std::string image;
  unsigned threads = 0;
};

// A stored block that passed the bounds checks.
struct Extent {
  uint64_t offset;
  uint32_t length;
  uint32_t block;
};

class Checker {
 public:
  Checker(RawImageFile &file, unsigned threads) : file_(file), threads_(threads) {}

  int run();

 private:
  void problem(const std::string &line) {
    ++problems_;
    std::printf("%s\n", line.c_str());
  }
  bool check_header();
  bool check_map_and_cookie();
  void check_entries();
  void check_entries_in_order();
  void check_entry(uint32_t block, uint64_t offset, uint32_t length);
  void check_overlaps();

  // A problem of one block, in block order with the decoding results.
  void block_problem(uint32_t block, const std::string &line) { decoder_->add_note(block, line); }

  RawImageFile &file_;
  unsigned threads_;
  std::unique_ptr<ParallelBlockDecoder> decoder_;  // while the entries are checked
  diskimage_header h_{};
  uint64_t block_bytes_ = 0;
  uint64_t data_start_ = 0;
  std::vector<Extent> extents_;
  uint64_t problems_ = 0;
};

bool Checker::check_header() {
  std::array<uint8_t, DISKIMAGE_HEADER_SIZE> bytes{};
  if (file_.size() < DISKIMAGE_HEADER_SIZE || !file_.read(0, bytes.data(), bytes.size())) {
    problem("header: the file is shorter than the " + std::to_string(DISKIMAGE_HEADER_SIZE) + "-byte header");
    return false;
  }
  if (diskimage_decode_header(bytes.data(), &h_) != DISKIMAGE_ERR_NONE) {
    problem("header: no image signature");
    return false;
  }
  bool usable = true;
  if (h_.length < DISKIMAGE_HEADER_SIZE) problem("header: length " + std::to_string(h_.length) + " is below 76");
  if (h_.version != DISKIMAGE_VERSION) problem("header: unknown format version " + std::to_string(h_.version));
  if (h_.compression > DISKIMAGE_COMPRESSION_ZLIB)
    problem("header: unknown compression " + std::to_string(h_.compression));
  if (h_.block_size == 0 || h_.block_size > DISKIMAGE_MAX_BLOCK_SECTORS) {
    problem("header: block size " + std::to_string(h_.block_size) + " is outside 1 to 2047");
    usable = false;
  }
  if (h_.cylinders == 0 || h_.heads == 0 || h_.sectors == 0) problem("header: a zero in the geometry");
  if (usable) {
    const uint64_t expected = (geometry_sectors(h_) + h_.block_size - 1) / h_.block_size;
    if (expected != h_.total_blocks)
      problem("header: total blocks " + std::to_string(h_.total_blocks) + " (the geometry needs " +
              std::to_string(expected) + ")");
  }
  if ((h_.flags & DISKIMAGE_FLAG_HAS_PARENT) && digest_is_zero(h_.parent_md5))
    problem("header: has-parent flag with an all-zero parent digest");
  return usable;
}

bool Checker::check_map_and_cookie() {
  block_bytes_ = static_cast<uint64_t>(h_.block_size) * DISKIMAGE_SECTOR_SIZE;
  const uint64_t cookie_at = DISKIMAGE_HEADER_SIZE + 8ull * h_.total_blocks;
  data_start_ = cookie_at + cookie.size();
  if (file_.size() < data_start_) {
    problem("map: the file (" + std::to_string(file_.size()) + " bytes) is shorter than the block map and cookie (" +
            std::to_string(data_start_) + " bytes)");
    return false;
  }
  std::array<char, 8> found{};
  if (!file_.read(cookie_at, found.data(), found.size()) || found != cookie) {
    problem("map: no end-of-list cookie after the block map");
    return false;
  }
  return true;
}

void Checker::check_entry(uint32_t block, uint64_t offset, uint32_t length) {
  const std::string where = "block " + std::to_string(block) + ": ";
  if (offset == 0 && length == 0) return;  // not in this file
  if (offset == 0 || length == 0) {
    block_problem(block, where + "map entry with offset " + std::to_string(offset) + " and length " + std::to_string(length));
    return;
  }
  if (length > block_bytes_) {
    block_problem(block, where + "stored length " + std::to_string(length) + " exceeds the block size " +
            std::to_string(block_bytes_));
    return;
  }
  if (h_.compression == DISKIMAGE_COMPRESSION_NONE && length != block_bytes_) {
    block_problem(block, where + "stored length " + std::to_string(length) + " in an uncompressed image");
    return;
  }
  if (offset < data_start_) {
    block_problem(block, where + "stored at " + std::to_string(offset) + ", inside the header, map or cookie");
    return;
  }
  if (offset + length > file_.size()) {
    block_problem(block, where + "stored at " + std::to_string(offset) + " with length " + std::to_string(length) +
            ", beyond the end of the file");
    return;
  }
  extents_.push_back({offset, length, block});
  // Read here, decoded on the decoder's threads, reported in block order.
  const std::span<uint8_t> stored = decoder_->stored_space(length);
  if (!file_.read(offset, stored.data(), length)) {
    block_problem(block, where + "cannot be read");
    return;
  }
  decoder_->add_stored(block);
}

void Checker::check_entries() {
  decoder_ = std::make_unique<ParallelBlockDecoder>(
      h_.compression, h_.block_size, threads_, [this](uint32_t block, diskimage_error rc, const std::string &note) {
        if (!note.empty())
          problem(note);
        else if (rc != DISKIMAGE_ERR_NONE)
          problem("block " + std::to_string(block) + ": does not decode to one block: " +
                  std::string(error_reason(rc)) + " (code " + std::to_string(rc) + ")");
      });
  check_entries_in_order();
  decoder_->finish();
  decoder_.reset();
}

void Checker::check_entries_in_order() {
  constexpr uint32_t chunk = 65536;  // entries read at a time
  std::vector<uint8_t> bytes;
  for (uint32_t first = 0; first < h_.total_blocks; first += std::min(chunk, h_.total_blocks - first)) {
    const uint32_t n = std::min(chunk, h_.total_blocks - first);
    bytes.resize(static_cast<std::size_t>(n) * 8);
    if (!file_.read(DISKIMAGE_HEADER_SIZE + 8ull * first, bytes.data(), bytes.size())) {
      decoder_->finish();
      problem("map: cannot be read");
      return;
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t offset = 0;
      uint32_t length = 0;
      diskimage_decode_map_entry(&bytes[static_cast<std::size_t>(i) * 8], &offset, &length);
      check_entry(first + i, offset, length);
    }
  }
}

void Checker::check_overlaps() {
  std::sort(extents_.begin(), extents_.end(),
            [](const Extent &a, const Extent &b) { return std::tie(a.offset, a.block) < std::tie(b.offset, b.block); });
  uint64_t reach = 0;
  uint32_t reaching = 0;
  for (const Extent &e : extents_) {
    if (e.offset < reach)
      problem("block " + std::to_string(e.block) + ": overlaps block " + std::to_string(reaching));
    if (e.offset + e.length > reach) {
      reach = e.offset + e.length;
      reaching = e.block;
    }
  }
}

int Checker::run() {
  if (check_header() && check_map_and_cookie()) {
    check_entries();
    check_overlaps();
  }
  uint64_t dead = 0;
  if (data_start_ != 0 && file_.size() > data_start_) {
    std::vector<std::pair<uint64_t, uint64_t>> covered;
    for (const Extent &e : extents_) covered.emplace_back(e.offset, e.length);
    dead = uncovered_bytes(std::move(covered), data_start_, file_.size());
  }
  std::printf("dead space: %llu bytes\n", static_cast<unsigned long long>(dead));
  int status = exit_ok;
  if (problems_ > 0) {
    std::printf("check: damaged, %llu problems\n", static_cast<unsigned long long>(problems_));
    status = exit_check_damaged;
  } else if (dead > 0) {
    std::printf("check: clean, %llu dead bytes\n", static_cast<unsigned long long>(dead));
    status = exit_dead_bytes;
  } else {
    std::printf("check: clean\n");
  }
  std::fflush(stdout);
  return status;
}

void run_check(const CheckArgs &args) {
  install_standard_files();
  RawImageFile file;
  const diskimage_error rc = file.open(args.image);
  if (rc != DISKIMAGE_ERR_NONE) {
    print_error("cannot open", args.image, rc);
    exit_with(exit_cannot_open);
  }
  Checker checker(file, args.threads);
  exit_with(checker.run());
}

}  // namespace

void register_check_command(CLI::App &app) {
  auto args = std::make_shared<CheckArgs>();
  CLI::App *cmd = app.add_subcommand(
      "check", "check the image file's own structure without its parents (exit 0 clean, 3 clean with dead "
               "space, 2 damaged)");
  cmd->add_option("IMAGE", args->image, "image file")->required();
  add_force_share_option(cmd);
  cmd->add_option("--threads", args->threads, "decoding threads (0 = one per core, the default)");
  cmd->callback([args] { run_check(*args); });
}

}  // namespace dsktool
