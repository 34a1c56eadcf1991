// dsktool flatten IMAGE --parent P... OUTPUT: one stand-alone image with
// the chain's data.
//
// The chain is packed as if it were the raw disk: diskimage_compress()
// reads a virtual source served by diskimage_read() over the chain (see
// chain_source.h).  The result has no parent flag, a zero parent digest,
// IMAGE's geometry, block size and compression, every block present up to
// an absent tail, and a digest recomputed over the same data; it is
// byte-identical to packing the original disk with the same settings.
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "chain_source.h"
#include "chain_links.h"
#include "commands.h"
#include "data_digest.h"
#include "error_text.h"
#include "image_chain.h"
#include "image_stats.h"
#include "output_guard.h"
#include "pack_progress.h"
#include "progress_bar.h"
#include "exit_status.h"
#include "subcommand.h"

namespace dsktool {

namespace {

struct FlattenArgs {
  std::string image;
  std::vector<std::string> parents;
  std::string output;
  bool writable = false;
  unsigned threads = 0;
};

diskimage_header standalone_template(const diskimage_header &h, bool writable) {
  diskimage_header t{};
  t.compression = h.compression;
  t.block_size = h.block_size;
  t.cylinders = h.cylinders;
  t.heads = h.heads;
  t.sectors = h.sectors;
  t.flags = writable ? DISKIMAGE_FLAG_WRITABLE : 0;
  return t;
}

void fail(const std::string &message, const std::string &output) {
  print_message(message);
  remove_failed_output(output);
  exit_with(exit_failed);
}

void run_flatten(const FlattenArgs &args) {
  std::vector<std::string> inputs{args.image};
  inputs.insert(inputs.end(), args.parents.begin(), args.parents.end());
  if (output_is_an_input(args.output, inputs)) exit_with(exit_failed);

  install_standard_files();
  ImageChain chain;
  std::string error;
  if (!open_complete_chain(chain, args.image, args.parents, error)) {
    print_message(error);
    exit_with(exit_cannot_open);
  }
  const diskimage_header h = chain.header();
  const diskimage_header templ = standalone_template(h, args.writable);
  diskimage_set_threads(args.threads);
  const uint64_t block_bytes = static_cast<uint64_t>(h.block_size) * DISKIMAGE_SECTOR_SIZE;
  ProgressBar bar("flatten", static_cast<uint64_t>(h.total_blocks) * block_bytes);
  diskimage_error rc;
  diskimage_error read_error;
  uint32_t failed_block;
  {
    ChainSource source(chain.image());
    PackProgress progress(bar, block_bytes);
    rc = diskimage_compress(ChainSource::name(), 0, args.output.c_str(), &templ, nullptr,
                            pack_progress_callback());
    read_error = ChainSource::read_error();
    failed_block = ChainSource::failed_block();
  }
  bar.finish();
  if (read_error != DISKIMAGE_ERR_NONE)
    fail(format_error("cannot read", args.image, read_error) + " at block " + std::to_string(failed_block),
         args.output);
  if (rc != DISKIMAGE_ERR_NONE) fail(format_error("cannot create", args.output, rc), args.output);
}

}  // namespace

void register_flatten_command(CLI::App &app) {
  auto args = std::make_shared<FlattenArgs>();
  CLI::App *cmd = app.add_subcommand(
      "flatten", "write a stand-alone image holding the data of IMAGE and its parents, with the same digest");
  cmd->add_option("IMAGE", args->image, "difference image")->required();
  cmd->add_option("OUTPUT", args->output, "stand-alone image to create (replaced if it exists)")->required();
  add_parent_option(cmd, args->parents);
  cmd->add_flag("--writable", args->writable, "allow the new image to be opened for writing later");
  cmd->add_option("--threads", args->threads, "deflate threads (0 = one per core, the default)");
  cmd->callback([args] { run_flatten(*args); });
}

}  // namespace dsktool
