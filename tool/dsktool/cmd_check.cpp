// dsktool check IMAGE [--json]: the consistency of the image file itself,
// read raw with the format's own rules and codecs (diskimage.h's inspection
// calls), so that it also reports on a file the library refuses to open.
// This file only reads, calls and prints: every rule is the library's.
//
// Output on standard output: one line per problem ("header: ...",
// "map: ...", "block N: ..."), then "dead space: D bytes", then one verdict:
//   check: clean                      exit 0
//   check: clean, D dead bytes        exit 3
//   check: damaged, P problems        exit 2 ("1 problem")
//   check: incomplete                 exit 5 (all-zero digest, absent tail)
// A file that cannot be opened at all exits 4.
//
// An image with a write-ahead journal (header flag 0x8) is checked as the
// library reads it: the entries of blocks written since the last flush come
// from the journal's replay, and "journal: N blocks newer than the map in
// place" says how many there are; the anchor, the live journal's records
// and the retired journals count as dead space, and a block stored over a
// live record is a problem of its own kind.  A journal the library cannot replay leaves the map
// in place as it is.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "error_text.h"
#include "exit_status.h"
#include "image_chain.h"
#include "force_share_option.h"
#include "image_stats.h"
#include "open_failure.h"
#include "parallel_block_decoder.h"
#include "raw_image_file.h"
#include "remote_names.h"
#include "subcommand.h"
#include "threads_option.h"

namespace dsktool {

namespace {

struct CheckArgs {
  std::string image;
  bool json = false;
  bool verbose = false;
  unsigned threads = 0;
};

// Problems of one kind beyond this many are counted, not listed (without
// --verbose): a truncated image has one problem per block past the cut.
constexpr std::size_t kListedPerKind = 5;

// A stored block that passed the bounds checks.
struct Extent {
  uint64_t offset;
  uint32_t length;
  uint32_t block;
};

struct Problem {
  std::string part;  // "header", "map" or "block"
  int64_t block = -1;
  std::string text;
  std::string line() const {
    return (block >= 0 ? "block " + std::to_string(block) : part) + ": " + text;
  }
  // The problem with every number replaced by N: problems of one kind
  // differ only in their numbers ("block N: stored at N with length N,
  // beyond the end of the file").
  std::string kind() const {
    const std::string full = (block >= 0 ? "block N" : part) + ": " + text;
    std::string out;
    for (std::size_t i = 0; i < full.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(full[i])) == 0) {
        out += full[i];
        continue;
      }
      while (i + 1 < full.size() && std::isdigit(static_cast<unsigned char>(full[i + 1])) != 0) ++i;
      if (out.empty() || out.back() != 'N') out += 'N';
    }
    return out;
  }
};

struct CheckReport {
  std::vector<Problem> problems;
  uint64_t dead_bytes = 0;
  bool incomplete = false;
  uint32_t absent_from = 0;  // for incomplete: the first block of the absent tail
  uint32_t total_blocks = 0;
  uint32_t journal_blocks = 0;  // entries the journal's replay replaced
};

class Checker {
 public:
  Checker(RawImageFile &file, std::string name, unsigned threads)
      : file_(file), name_(std::move(name)), threads_(threads) {}

  CheckReport run();

 private:
  void problem(std::string part, std::string text, int64_t block = -1) {
    report_.problems.push_back({std::move(part), block, std::move(text)});
  }
  bool check_header();
  bool check_map_and_cookie();
  void check_entries();
  void check_entries_in_order();
  void check_entry(uint32_t block, uint64_t offset, uint32_t length);
  void check_overlaps();
  void check_incomplete();

  // A problem of one block, reported in block order with the decoding
  // results.
  void block_problem(uint32_t block, std::string text) { decoder_->add_note(block, std::move(text)); }

  // The entries as the library reads them, after the journal's replay;
  // empty when the image has no journal or the library cannot open it.
  void read_replayed_entries();

  RawImageFile &file_;
  std::string name_;
  unsigned threads_;
  std::vector<std::pair<uint64_t, uint32_t>> replayed_;
  std::vector<uint64_t> journal_records_;  // where the live journal's records lie, sorted
  std::unique_ptr<ParallelBlockDecoder> decoder_;  // while the entries are checked
  diskimage_header h_{};
  diskimage_layout layout_{};
  bool map_read_ = false;
  std::vector<Extent> extents_;
  uint32_t last_present_plus_one_ = 0;
  CheckReport report_;
};

bool Checker::check_header() {
  uint8_t bytes[DISKIMAGE_HEADER_SIZE] = {};
  if (file_.size() < DISKIMAGE_HEADER_SIZE || !file_.read(0, bytes, sizeof bytes)) {
    problem("header", "the file is shorter than the " + std::to_string(DISKIMAGE_HEADER_SIZE) + "-byte header");
    return false;
  }
  if (diskimage_decode_header(bytes, &h_) != DISKIMAGE_ERR_NONE) {
    problem("header", "no image signature");
    return false;
  }
  std::vector<diskimage_finding> findings(16);
  const uint32_t count = std::min<uint32_t>(
      diskimage_check_header(&h_, findings.data(), static_cast<uint32_t>(findings.size())),
      static_cast<uint32_t>(findings.size()));
  bool usable = true;
  for (uint32_t i = 0; i < count; ++i) {
    problem("header", findings[i].reason);
    if (findings[i].code != DISKIMAGE_ERR_NONE) usable = false;
  }
  diskimage_get_layout(&h_, &layout_);
  return usable;
}

bool Checker::check_map_and_cookie() {
  if (file_.size() < layout_.data_start) {
    problem("map", "the file (" + std::to_string(file_.size()) + " bytes) is shorter than the block map and cookie (" +
                       std::to_string(layout_.data_start) + " bytes)");
    return false;
  }
  char found[DISKIMAGE_COOKIE_SIZE] = {};
  if (!file_.read(layout_.cookie_offset, found, sizeof found) ||
      std::memcmp(found, DISKIMAGE_COOKIE, DISKIMAGE_COOKIE_SIZE) != 0) {
    problem("map", "no end-of-list cookie after the block map");
    return false;
  }
  return true;
}

void Checker::check_entry(uint32_t block, uint64_t offset, uint32_t length) {
  diskimage_finding finding{};
  if (diskimage_check_map_entry(&h_, offset, length, &finding) != DISKIMAGE_ERR_NONE) {
    block_problem(block, finding.reason);
    return;
  }
  if (offset == 0 && length == 0) return;  // not in this file
  last_present_plus_one_ = block + 1;
  if (offset + length > file_.size()) {
    block_problem(block, "stored at " + std::to_string(offset) + " with length " + std::to_string(length) +
                             ", beyond the end of the file");
    return;
  }
  extents_.push_back({offset, length, block});
  // Read here, decoded on the decoder's threads, reported in block order.
  const std::span<uint8_t> stored = decoder_->stored_space(length);
  if (!file_.read(offset, stored.data(), length)) {
    block_problem(block, "cannot be read");
    return;
  }
  decoder_->add_stored(block);
}

void Checker::check_entries() {
  decoder_ = std::make_unique<ParallelBlockDecoder>(
      h_.compression, h_.block_size, threads_, [this](uint32_t block, diskimage_error rc, const std::string &note) {
        if (!note.empty())
          problem("block", note, block);
        else if (rc != DISKIMAGE_ERR_NONE)
          problem("block",
                  "does not decode to one block: " + std::string(error_reason(rc)) + " (code " +
                      std::to_string(rc) + ")",
                  block);
      });
  check_entries_in_order();
  decoder_->finish();
  decoder_.reset();
}

void Checker::read_replayed_entries() {
  if ((h_.flags & DISKIMAGE_FLAG_JOURNAL) == 0) return;
  diskimage_handle *h = diskimage_open(name_.c_str(), 0, nullptr);
  if (h == nullptr) return;
  replayed_.resize(h_.total_blocks);
  for (uint32_t b = 0; b < h_.total_blocks; ++b)
    diskimage_get_block_entry(h, b, &replayed_[b].first, &replayed_[b].second);
  journal_records_.resize(diskimage_get_journal_records(h, nullptr, 0));
  journal_records_.resize(diskimage_get_journal_records(h, journal_records_.data(), journal_records_.size()));
  std::sort(journal_records_.begin(), journal_records_.end());
  diskimage_close(h);
}

void Checker::check_entries_in_order() {
  read_replayed_entries();
  constexpr uint32_t chunk = 65536;  // entries read at a time
  std::vector<uint8_t> bytes;
  uint64_t at = layout_.map_offset;
  for (uint32_t first = 0; first < h_.total_blocks;) {
    const uint32_t n = std::min(chunk, h_.total_blocks - first);
    bytes.resize(static_cast<std::size_t>(n) * DISKIMAGE_MAP_ENTRY_SIZE);
    if (!file_.read(at, bytes.data(), bytes.size())) {
      decoder_->finish();
      problem("map", "cannot be read");
      return;
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t offset = 0;
      uint32_t length = 0;
      diskimage_decode_map_entry(&bytes[static_cast<std::size_t>(i) * DISKIMAGE_MAP_ENTRY_SIZE], &offset, &length);
      if (!replayed_.empty() && replayed_[first + i] != std::make_pair(offset, length)) {
        std::tie(offset, length) = replayed_[first + i];
        ++report_.journal_blocks;
      }
      check_entry(first + i, offset, length);
    }
    at += bytes.size();
    first += n;
  }
  map_read_ = true;
}

void Checker::check_overlaps() {
  std::sort(extents_.begin(), extents_.end(),
            [](const Extent &a, const Extent &b) { return std::tie(a.offset, a.block) < std::tie(b.offset, b.block); });
  uint64_t reach = 0;
  uint32_t reaching = 0;
  for (const Extent &e : extents_) {
    if (e.offset < reach) problem("block", "overlaps block " + std::to_string(reaching), e.block);
    if (e.offset + e.length > reach) {
      reach = e.offset + e.length;
      reaching = e.block;
    }
    // The first live record that ends after the form starts.
    const uint64_t from = e.offset < DISKIMAGE_JOURNAL_RECORD_SIZE ? 0 : e.offset - DISKIMAGE_JOURNAL_RECORD_SIZE + 1;
    const auto record = std::lower_bound(journal_records_.begin(), journal_records_.end(), from);
    if (record != journal_records_.end() && *record < e.offset + e.length)
      problem("block", "stored over the live journal's record at " + std::to_string(*record), e.block);
  }
}

// A pack writes the digest into the header only when it is done: until
// then the header holds the template's all-zero md5, and the blocks not
// yet reached are absent.  A finished pack never stores an all-zero md5.
void Checker::check_incomplete() {
  report_.total_blocks = h_.total_blocks;
  if (!map_read_ || !digest_is_zero(h_.md5) || h_.total_blocks == 0) return;
  if (last_present_plus_one_ >= h_.total_blocks) return;
  report_.incomplete = true;
  report_.absent_from = last_present_plus_one_;
}

CheckReport Checker::run() {
  if (check_header() && check_map_and_cookie()) {
    check_entries();
    check_overlaps();
    check_incomplete();
  }
  if (layout_.data_start != 0 && file_.size() > layout_.data_start && map_read_) {
    std::vector<std::pair<uint64_t, uint64_t>> covered;
    for (const Extent &e : extents_) covered.emplace_back(e.offset, e.length);
    report_.dead_bytes = uncovered_bytes(std::move(covered), layout_.data_start, file_.size());
  }
  return report_;
}

int status_of(const CheckReport &r) {
  if (!r.problems.empty()) return exit_check_damaged;
  if (r.incomplete) return exit_incomplete;
  if (r.dead_bytes > 0) return exit_dead_bytes;
  return exit_ok;
}

std::string verdict_word(int status) {
  switch (status) {
    case exit_check_damaged: return "damaged";
    case exit_incomplete: return "incomplete";
    case exit_dead_bytes: return "dead bytes";
    default: return "clean";
  }
}

// The problems, one line each; without `verbose` only the first few of
// each kind, followed by the count of every kind when some were left out.
void print_problems(const std::vector<Problem> &problems, bool verbose) {
  std::vector<std::pair<std::string, std::size_t>> kinds;  // in order of first appearance
  bool left_out = false;
  for (const Problem &p : problems) {
    const std::string kind = p.kind();
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto &k) { return k.first == kind; });
    if (it == kinds.end()) {
      kinds.emplace_back(kind, 0);
      it = kinds.end() - 1;
    }
    if (verbose || ++it->second <= kListedPerKind)
      std::printf("%s\n", p.line().c_str());
    else
      left_out = true;
  }
  if (!left_out) return;
  std::printf("problems by kind (the first %zu of each are listed; --verbose lists all):\n", kListedPerKind);
  for (const auto &[kind, count] : kinds) std::printf("  %zu x %s\n", count, kind.c_str());
}

void print_text(const CheckReport &r, int status, bool verbose) {
  print_problems(r.problems, verbose);
  if (r.incomplete && status == exit_incomplete)
    std::printf("incomplete: all-zero digest and blocks %u to %u absent (left by an interrupted or failed pack)\n",
                r.absent_from, r.total_blocks - 1);
  if (r.journal_blocks > 0)
    std::printf("journal: %u blocks newer than the map in place\n", r.journal_blocks);
  std::printf("dead space: %llu bytes\n", static_cast<unsigned long long>(r.dead_bytes));
  if (status == exit_check_damaged)
    std::printf("check: damaged, %zu %s\n", r.problems.size(), r.problems.size() == 1 ? "problem" : "problems");
  else if (status == exit_incomplete)
    std::printf("check: incomplete\n");
  else if (status == exit_dead_bytes)
    std::printf("check: clean, %llu dead bytes\n", static_cast<unsigned long long>(r.dead_bytes));
  else
    std::printf("check: clean\n");
}

void print_json(const std::string &image, const CheckReport &r, int status) {
  nlohmann::json problems = nlohmann::json::array();
  for (const Problem &p : r.problems) {
    nlohmann::json item = {{"part", p.part}, {"text", p.text}};
    item["block"] = p.block >= 0 ? nlohmann::json(p.block) : nlohmann::json(nullptr);
    problems.push_back(item);
  }
  nlohmann::json out = {{"image", image},
                        {"verdict", verdict_word(status)},
                        {"status", status},
                        {"problems", problems},
                        {"dead_bytes", r.dead_bytes},
                        {"journal_blocks", r.journal_blocks},
                        {"incomplete", r.incomplete}};
  if (r.incomplete) out["absent_from"] = r.absent_from;
  std::cout << out.dump(2) << "\n";
}

void run_check(const CheckArgs &args) {
  install_standard_files();
  RawImageFile file;
  const diskimage_error rc = file.open(args.image);
  if (rc != DISKIMAGE_ERR_NONE) exit_open_failure(open_failure_text(args.image, args.image, false, rc));
  Checker checker(file, shown_name(args.image), args.threads);
  const CheckReport report = checker.run();
  const int status = status_of(report);
  if (args.json)
    print_json(shown_name(args.image), report, status);
  else
    print_text(report, status, args.verbose);
  std::fflush(stdout);
  exit_with(status);
}

}  // namespace

void register_check_command(CLI::App &app) {
  auto args = std::make_shared<CheckArgs>();
  CLI::App *cmd = app.add_subcommand(
      "check", "check the image file's own structure without its parents (exit 0 clean, 3 clean with dead "
               "bytes, 2 damaged, 5 incomplete, 4 cannot open, 1 in use)");
  cmd->add_option("IMAGE", args->image, "image file")->required();
  cmd->add_flag("--json", args->json, "print one JSON object instead of the lines (it lists every problem) (default: text)");
  cmd->add_flag("--verbose", args->verbose,
                "list every problem (default: the first " + std::to_string(kListedPerKind) +
                    " of each kind, then the count of each kind)");
  add_force_share_option(cmd);
  add_threads_option(cmd, args->threads, "decoding threads");
  cmd->callback([args] { run_check(*args); });
}

}  // namespace dsktool
