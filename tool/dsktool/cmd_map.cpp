// dsktool map IMAGE [--parent P]... [--json]: where each part of the disk
// comes from.
//
// The disk (the sectors of IMAGE's geometry) is cut into runs; inside a run
// every sector is held by the same image of the chain in the same state:
//   absent      no image of the chain holds it (a hole: it reads as zeros
//               when the chain is complete, otherwise it is in a parent
//               that was not given)
//   zero        a stored block whose data is all zeros
//   raw         a block stored uncompressed
//   compressed  a block stored as a deflate stream
// Images of the chain may have different block sizes, so a run ends at any
// image's block boundary where the holder or state changes.  The library
// says which image and block hold each piece and in what form
// (diskimage_block_runs()); telling zero blocks from the others reads the
// raw blocks and the short deflate streams once.
//
// Text output: one line per run,
//   START COUNT STATE DEPTH IMAGE [OFFSET]
// with START and COUNT in sectors, DEPTH 0 for IMAGE, 1 for its parent,
// ..., and for raw blocks the file offset of the run's first sector.
// With --json a list of objects, one per run, as other image tools print
// it: {"start", "length" (bytes), "depth", "present", "zero", "data",
// "compressed", "state", "image", and for raw runs "offset"}; absent runs
// have "present": false, "image": null and the depth of the farthest image.
#include <algorithm>
#include <cstdio>
#include <span>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_chain.h"
#include "commands.h"
#include "error_text.h"
#include "exit_status.h"
#include "open_failure.h"
#include "progress_bar.h"
#include "subcommand.h"

namespace dsktool {

namespace {

struct MapArgs {
  std::string image;
  std::vector<std::string> parents;
  bool json = false;
};

enum class BlockState { absent, zero, raw, compressed };

const char *state_word(BlockState s) {
  switch (s) {
    case BlockState::absent: return "absent";
    case BlockState::zero: return "zero";
    case BlockState::raw: return "raw";
    case BlockState::compressed: return "compressed";
  }
  return "absent";
}

struct Run {
  uint64_t start = 0;  // sectors
  uint64_t count = 0;
  BlockState state = BlockState::absent;
  unsigned depth = 0;
  uint64_t offset = 0;  // raw runs: file offset of the first sector
};

BlockState state_of(uint32_t form) {
  switch (form) {
    case DISKIMAGE_FORM_ZERO: return BlockState::zero;
    case DISKIMAGE_FORM_RAW: return BlockState::raw;
    case DISKIMAGE_FORM_DEFLATED: return BlockState::compressed;
    default: return BlockState::absent;
  }
}

// A piece of the disk within one block of its holder, as map shows it.
Run piece_of(const diskimage_block_run &r, uint32_t holder_block_size, unsigned farthest) {
  Run piece{r.offset / DISKIMAGE_SECTOR_SIZE, r.length / DISKIMAGE_SECTOR_SIZE, state_of(r.form), farthest, 0};
  if (r.image < 0) return piece;
  piece.depth = static_cast<unsigned>(r.image);
  if (piece.state == BlockState::raw)
    piece.offset = r.stored_offset + (piece.start - uint64_t{r.block} * holder_block_size) * DISKIMAGE_SECTOR_SIZE;
  return piece;
}

// The library's runs, neighbours of one state merged: raw runs only where
// their bytes lie side by side in the file.
std::vector<Run> build_runs(const ImageChain &chain) {
  constexpr uint32_t kRunsPerCall = 1024;
  const uint64_t disk = diskimage_disk_size(chain.image());
  const unsigned farthest = static_cast<unsigned>(chain.members().size() - 1);
  std::vector<diskimage_block_run> got(kRunsPerCall);
  std::vector<Run> runs;
  ProgressBar bar("map", disk);
  for (uint64_t at = 0; at < disk;) {
    const uint32_t n = diskimage_block_runs(chain.image(), at, disk - at, 0, got.data(), kRunsPerCall);
    if (n == 0) {
      bar.finish();
      print_message(format_error("cannot read", chain.members()[0].name, diskimage_last_error()) + " at sector " +
                    std::to_string(at / DISKIMAGE_SECTOR_SIZE));
      exit_with(exit_failed);
    }
    for (uint32_t k = 0; k < n; ++k) {
      const diskimage_block_run &r = got[k];
      const uint32_t bs = r.image < 0 ? 1 : diskimage_get_header(chain.members()[r.image].handle)->block_size;
      const Run piece = piece_of(r, bs, farthest);
      const bool joins = !runs.empty() && runs.back().state == piece.state &&
                         runs.back().depth == piece.depth &&
                         (piece.state != BlockState::raw ||
                          runs.back().offset + runs.back().count * DISKIMAGE_SECTOR_SIZE == piece.offset);
      if (joins)
        runs.back().count += piece.count;
      else
        runs.push_back(piece);
      at = r.offset + r.length;
    }
    bar.update(at);
  }
  bar.finish();
  return runs;
}

nlohmann::json runs_json(const std::vector<Run> &runs, const ImageChain &chain) {
  const bool complete = chain.link(chain.members().size() - 1) != DISKIMAGE_LINK_NOT_GIVEN;
  nlohmann::json list = nlohmann::json::array();
  for (const Run &r : runs) {
    const bool present = r.state != BlockState::absent;
    nlohmann::json item = {
        {"start", r.start * DISKIMAGE_SECTOR_SIZE},
        {"length", r.count * DISKIMAGE_SECTOR_SIZE},
        {"depth", r.depth},
        {"present", present},
        {"zero", r.state == BlockState::zero || (!present && complete)},
        {"data", r.state == BlockState::raw || r.state == BlockState::compressed},
        {"compressed", r.state == BlockState::compressed},
        {"state", state_word(r.state)},
        {"image", present ? nlohmann::json(chain.members()[r.depth].name) : nlohmann::json(nullptr)},
    };
    if (r.state == BlockState::raw) item["offset"] = r.offset;
    list.push_back(item);
  }
  return list;
}

void print_runs(const std::vector<Run> &runs, const ImageChain &chain) {
  std::printf("%-12s %-12s %-10s %5s  %s\n", "start", "sectors", "state", "depth", "image [offset]");
  for (const Run &r : runs) {
    const std::string image =
        r.state == BlockState::absent ? std::string("-") : chain.members()[r.depth].name;
    std::printf("%-12llu %-12llu %-10s %5u  %s", static_cast<unsigned long long>(r.start),
                static_cast<unsigned long long>(r.count), state_word(r.state), r.depth, image.c_str());
    if (r.state == BlockState::raw) std::printf(" %llu", static_cast<unsigned long long>(r.offset));
    std::printf("\n");
  }
}

void run_map(const MapArgs &args) {
  install_standard_files();
  ImageChain chain;
  std::string error;
  if (chain.open(args.image, args.parents, false, DISKIMAGE_CHAIN_STRICT, error) !=
      DISKIMAGE_ERR_NONE)
    exit_open_failure(error);
  const std::vector<Run> runs = build_runs(chain);
  if (args.json)
    std::cout << runs_json(runs, chain).dump(2) << "\n";
  else
    print_runs(runs, chain);
}

}  // namespace

void register_map_command(CLI::App &app) {
  auto args = std::make_shared<MapArgs>();
  CLI::App *cmd = app.add_subcommand(
      "map", "list runs of the disk with their state (absent, zero, raw, compressed) and the image holding them");
  cmd->add_option("IMAGE", args->image, "image file")->required();
  add_parent_option(cmd, args->parents);
  cmd->add_flag("--json", args->json, "print a JSON list of runs (default: text)");
  cmd->callback([args] { run_map(*args); });
}

}  // namespace dsktool
