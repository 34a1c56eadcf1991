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
// image's block boundary where the holder or state changes.  Finding zero
// blocks means reading every stored block once (on every core).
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

#include "chain_holder.h"
#include "chain_links.h"
#include "commands.h"
#include "error_text.h"
#include "exit_status.h"
#include "image_chain.h"
#include "open_failure.h"
#include "parallel_block_reader.h"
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

// True when `image`'s own map has an entry for `block`.
bool stores(diskimage_handle *image, uint32_t block) {
  uint64_t offset = 0;
  uint32_t length = 0;
  return diskimage_get_block_entry(image, block, &offset, &length) == DISKIMAGE_ERR_NONE &&
         (offset != 0 || length != 0);
}

// For every image of the chain, which of the blocks it holds are all
// zeros.  Every held block is read once from the image's own file, on
// every core.
std::vector<std::vector<bool>> find_zero_blocks(const ImageChain &chain) {
  const auto &members = chain.members();
  std::vector<std::vector<bool>> zero(members.size());
  uint64_t work = 0;
  for (const ImageChain::Member &m : members) {
    const diskimage_header *h = diskimage_get_header(m.handle);
    work += uint64_t{h->total_blocks} * h->block_size * DISKIMAGE_SECTOR_SIZE;
  }
  ProgressBar bar("map", work);
  uint64_t done = 0;
  for (std::size_t depth = 0; depth < members.size(); ++depth) {
    diskimage_handle *image = members[depth].handle;
    const diskimage_header *h = diskimage_get_header(image);
    const uint32_t bs = h->block_size;
    const std::size_t block_bytes = std::size_t{bs} * DISKIMAGE_SECTOR_SIZE;
    zero[depth].assign(h->total_blocks, false);
    ParallelBlockReader reader(
        0, h->total_blocks, block_bytes, 0,
        [image, bs](uint32_t b, std::span<uint8_t> out) -> diskimage_error {
          if (!stores(image, b)) return DISKIMAGE_ERR_NONE;
          return diskimage_read(image, b * bs, bs, out.data()) == bs ? DISKIMAGE_ERR_NONE
                                                                     : diskimage_last_error();
        });
    ParallelBlockReader::Block block;
    while (reader.next(block)) {
      if (block.rc != DISKIMAGE_ERR_NONE) {
        bar.finish();
        print_message(format_error("cannot read", members[depth].name, block.rc) + " at block " +
                      std::to_string(block.index));
        exit_with(exit_failed);
      }
      if (stores(image, block.index))
        zero[depth][block.index] =
            std::all_of(block.data.begin(), block.data.end(), [](uint8_t byte) { return byte == 0; });
      done += block_bytes;
      if ((block.index & 255) == 0) bar.update(done);
    }
  }
  bar.finish();
  return zero;
}

// A piece of the disk within one block of its holder, as map shows it.
Run holder_piece(const ImageChain &chain, const std::vector<std::vector<bool>> &zero,
                 const ChainRun &run, uint64_t start, uint64_t end, unsigned farthest) {
  Run piece{start, end - start, BlockState::absent, farthest, 0};
  if (run.depth < 0) return piece;
  const auto depth = static_cast<unsigned>(run.depth);
  diskimage_handle *image = chain.members()[depth].handle;
  const uint64_t bs = diskimage_get_header(image)->block_size;
  const auto block = static_cast<uint32_t>(start / bs);
  piece.depth = depth;
  piece.state = zero[depth][block] ? BlockState::zero
                : run.deflated     ? BlockState::compressed
                                   : BlockState::raw;
  if (piece.state == BlockState::raw) {
    uint64_t offset = 0;
    uint32_t length = 0;
    diskimage_get_block_entry(image, block, &offset, &length);
    piece.offset = offset + (start - block * bs) * DISKIMAGE_SECTOR_SIZE;
  }
  return piece;
}

// The library's runs, cut at the holder's block boundaries (each block has
// its own zero state and place in the file), neighbours of one state
// merged: raw runs only where their bytes lie side by side in the file.
std::vector<Run> build_runs(const ImageChain &chain) {
  const uint64_t disk = diskimage_disk_size(chain.image()) / DISKIMAGE_SECTOR_SIZE;
  const unsigned farthest = static_cast<unsigned>(chain.members().size() - 1);
  const std::vector<std::vector<bool>> zero = find_zero_blocks(chain);
  std::vector<Run> runs;
  for (const ChainRun &run : chain_runs(chain.image(), 0, disk)) {
    const uint64_t bs =
        run.depth < 0 ? run.end - run.start
                      : diskimage_get_header(chain.members()[run.depth].handle)->block_size;
    for (uint64_t s = run.start; s < run.end;) {
      const uint64_t end = std::min(run.end, (s / bs + 1) * bs);
      const Run piece = holder_piece(chain, zero, run, s, end, farthest);
      const bool joins = !runs.empty() && runs.back().state == piece.state &&
                         runs.back().depth == piece.depth &&
                         (piece.state != BlockState::raw ||
                          runs.back().offset + runs.back().count * DISKIMAGE_SECTOR_SIZE == piece.offset);
      if (joins)
        runs.back().count += piece.count;
      else
        runs.push_back(piece);
      s = end;
    }
  }
  return runs;
}

nlohmann::json runs_json(const std::vector<Run> &runs, const ImageChain &chain) {
  const bool complete = chain_is_complete(chain.image());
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
  if (chain.open(args.image, args.parents, false, ImageChain::LinkPolicy::strict, error) !=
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
