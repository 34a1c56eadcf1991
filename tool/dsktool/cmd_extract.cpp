// dsktool extract IMAGE OUTPUT|- [--parent P]... [--full-blocks]: the raw
// disk back, read sector by sector through the chain.
//
// A file OUTPUT is written under a temporary name in its directory and
// renamed at the end: a failed or interrupted run leaves no partial output
// and an existing OUTPUT untouched.
#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "chain_holder.h"
#include "chain_links.h"
#include "commands.h"
#include "common/atomic_output.h"
#include "error_text.h"
#include "exit_status.h"
#include "image_chain.h"
#include "image_stats.h"
#include "output_guard.h"
#include "progress_bar.h"
#include "sparse_writer.h"
#include "subcommand.h"

namespace dsktool {

namespace {

struct ExtractArgs {
  std::string image;
  std::string output;
  std::vector<std::string> parents;
  bool full_blocks = false;
};

[[noreturn]] void fail_system(const std::string &what, const std::string &file, int errnum) {
  print_system_error(what, file, errnum);
  end_with(exit_failed);
}

void run_extract(const ExtractArgs &args) {
  std::vector<std::string> inputs{args.image};
  inputs.insert(inputs.end(), args.parents.begin(), args.parents.end());
  const bool to_stdout = args.output == "-";
  if (!to_stdout && output_is_an_input(args.output, inputs)) exit_with(exit_failed);

  install_standard_files();
  ImageChain chain;
  std::string error;
  if (!open_complete_chain(chain, args.image, args.parents, error)) {
    print_message(error);
    exit_with(exit_cannot_open);
  }
  const diskimage_header &h = chain.header();
  const uint32_t bs = h.block_size;
  const uint64_t sectors =
      args.full_blocks ? static_cast<uint64_t>(h.total_blocks) * bs : geometry_sectors(h);

  AtomicOutput output(args.output);
  if (!to_stdout && !output.create()) {
    if (output.in_use()) {
      print_message("cannot create " + args.output + ": the file is in use by another process");
      end_with(exit_in_use);
    }
    fail_system("cannot create", args.output, errno);
  }
  SparseWriter writer(to_stdout ? STDOUT_FILENO : output.fd());
  ProgressBar bar("extract", sectors * DISKIMAGE_SECTOR_SIZE);
  std::vector<uint8_t> block(static_cast<std::size_t>(bs) * DISKIMAGE_SECTOR_SIZE);
  const uint32_t tail = absent_tail_start(chain.image());

  for (uint32_t b = 0; b < h.total_blocks && static_cast<uint64_t>(b) * bs < sectors; ++b) {
    const uint64_t first = static_cast<uint64_t>(b) * bs;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(bs, sectors - first));
    if (b >= tail) {
      print_warning("blocks " + std::to_string(b) + " to " + std::to_string(h.total_blocks - 1) + " of " +
                    args.image +
                    " are absent from every image of the chain (the source was shorter than the "
                    "geometry); the output stops after " + std::to_string(writer.position()) + " bytes");
      break;
    }
    if (diskimage_read(chain.image(), static_cast<uint32_t>(first), count, block.data()) != count) {
      print_message(format_error("cannot read", args.image, diskimage_last_error()) + " at block " +
                    std::to_string(b));
      exit_with(exit_failed);
    }
    if (!writer.write({block.data(), static_cast<std::size_t>(count) * DISKIMAGE_SECTOR_SIZE}))
      fail_system("cannot write", args.output, errno);
    bar.update(writer.position());
  }
  bar.finish();
  if (!writer.finish()) fail_system("cannot write", args.output, errno);
  if (!to_stdout && !output.commit()) fail_system("cannot write", args.output, errno);
}

}  // namespace

void register_extract_command(CLI::App &app) {
  auto args = std::make_shared<ExtractArgs>();
  CLI::App *cmd = app.add_subcommand(
      "extract", "write the raw disk (cylinders x heads x sectors sectors) to a file, sparse, or to - "
                 "(standard output)");
  cmd->add_option("IMAGE", args->image, "image file")->required();
  cmd->add_option("OUTPUT", args->output, "raw output file, or - for standard output")->required();
  add_parent_option(cmd, args->parents);
  cmd->add_flag("--full-blocks", args->full_blocks,
                "write every sector of every block, including those of the last block beyond the geometry");
  cmd->callback([args] { run_extract(*args); });
}

}  // namespace dsktool
