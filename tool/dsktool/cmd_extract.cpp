// dsktool extract IMAGE OUTPUT|- [--parent P]... [--full-blocks] [--verify]:
// the raw disk back, read sector by sector through the chain.
//
// A file OUTPUT is written under a temporary name in its directory and
// renamed at the end: a failed or interrupted run leaves no partial output
// and an existing OUTPUT untouched.  An OUTPUT that is a disk image is
// refused unless --force (the arguments swapped, or a slip of the name).
// With --verify every block of IMAGE is also digested as it goes out
// (beside the writes, background_digest.h) and checked against IMAGE's
// stored digest, as verify checks it; a mismatch fails the run before the
// rename.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "background_digest.h"
#include "commands.h"
#include "common/atomic_output.h"
#include "digest/digest_check.h"
#include "error_text.h"
#include "force_share_option.h"
#include "exit_status.h"
#include "image_chain.h"
#include "image_stats.h"
#include "open_failure.h"
#include "output_guard.h"
#include "parallel_block_reader.h"
#include "progress_bar.h"
#include "sparse_writer.h"
#include "subcommand.h"
#include "threads_option.h"
#include "remote_names.h"

namespace dsktool {

namespace {

struct ExtractArgs {
  std::string image;
  std::string output;
  std::vector<std::string> parents;
  bool full_blocks = false;
  bool force = false;
  bool verify = false;
  unsigned threads = 0;
};

[[noreturn]] void fail_system(const std::string &what, const std::string &file, int errnum) {
  print_system_error(what, file, errnum);
  end_with(exit_failed);
}

void run_extract(const ExtractArgs &args) {
  refuse_url_output(args.output);
  std::vector<std::string> inputs{args.image};
  inputs.insert(inputs.end(), args.parents.begin(), args.parents.end());
  const bool to_stdout = args.output == "-";
  if (!to_stdout && output_is_an_input(args.output, inputs)) exit_with(exit_failed);
  if (!to_stdout && output_in_use(args.output)) end_with(exit_in_use);
  if (!to_stdout && !args.force && output_is_an_image(args.output)) end_with(exit_failed);
  // A disk's bytes on a terminal are nothing to read and may set it into
  // odd modes: refuse unless asked.
  if (to_stdout && !args.force && ::isatty(STDOUT_FILENO) == 1) {
    print_message("refusing to write the raw disk to a terminal (standard output is one); redirect it "
                  "to a file or a pipe, or give --force");
    end_with(exit_failed);
  }

  install_standard_files();
  ImageChain chain;
  std::string error;
  if (!open_complete_chain(chain, args.image, args.parents, error)) exit_open_failure(error);
  const diskimage_header &h = chain.header();
  const uint32_t bs = h.block_size;
  const uint64_t sectors =
      args.full_blocks ? static_cast<uint64_t>(h.total_blocks) * bs : geometry_sectors(h);

  AtomicOutput output(args.output);
  if (!to_stdout && !output.create()) {
    if (output.in_use()) {
      print_message("cannot create " + args.output + ": " + in_use_text(args.output));
      end_with(exit_in_use);
    }
    fail_system("cannot create", args.output, errno);
  }
  SparseWriter writer(to_stdout ? STDOUT_FILENO : output.fd());
  ProgressBar bar("extract", sectors * DISKIMAGE_SECTOR_SIZE);
  // Blocks are read ahead on the reader's threads and written here in
  // order, up to an absent tail.
  const auto blocks = static_cast<uint32_t>(std::min<uint64_t>(h.total_blocks, (sectors + bs - 1) / bs));
  const uint32_t tail = image_digest::absent_tail_start(chain.image());
  // What a pack that stopped early leaves: the created header's all-zero
  // digest and the blocks it never reached absent.  Its data is partial.
  if (tail < h.total_blocks && digest_is_zero(h.md5)) {
    print_message("cannot extract " + args.image + ": it is incomplete (all-zero digest, blocks " +
                  std::to_string(tail) + " to " + std::to_string(h.total_blocks - 1) +
                  " absent): left by an interrupted or failed pack");
    end_with(exit_failed);
  }
  const auto sectors_of = [&](uint32_t b) {
    return static_cast<uint32_t>(std::min<uint64_t>(bs, sectors - static_cast<uint64_t>(b) * bs));
  };
  // The digest describes the data of the last write before it was made;
  // after later writes (flag 0x4) there is nothing to check against.
  if (args.verify && (h.flags & DISKIMAGE_FLAG_MODIFIED) != 0) {
    print_message("cannot verify " + args.image +
                  ": it was written since its digest was made (flag 0x4); `dsktool reseal` makes the "
                  "digest again, or extract without --verify");
    end_with(exit_failed);
  }
  // Every block of IMAGE is read once, whole: caching them only costs.
  // (Its parents keep their caches, for blocks that several reads share.)
  diskimage_set_cache_size(chain.image(), 0);
  // The blocks that go out; with --verify every block is read, whole, for
  // the digest (which covers full blocks, an absent tail's too).
  const uint32_t out_end = std::min(blocks, tail);
  ParallelBlockReader reader(0, args.verify ? h.total_blocks : out_end,
                             static_cast<std::size_t>(bs) * DISKIMAGE_SECTOR_SIZE, args.threads,
                             [&](uint32_t b, std::span<uint8_t> out) {
                               const uint32_t count = args.verify ? bs : sectors_of(b);
                               return diskimage_read(chain.image(), b * bs, count, out.data()) == count
                                          ? DISKIMAGE_ERR_NONE
                                          : diskimage_last_error();
                             });
  // Runs of blocks go out straight from the reader's memory.
  const std::size_t block_bytes = std::size_t{bs} * DISKIMAGE_SECTOR_SIZE;
  std::optional<BackgroundDigest> digest;
  if (args.verify) digest.emplace(chain.image());
  ParallelBlockReader::Blocks run;
  while (reader.next_run(run)) {
    if (digest) digest->add_run(run.index, run.count, run.data, block_bytes, run.rc, run.detail);
    const uint32_t read = run.rc == DISKIMAGE_ERR_NONE ? run.count : run.count - 1;
    // Blocks past the output (an absent tail, read for the digest only) are
    // not written, and a failure among them is the digest's to judge.
    const uint32_t good = run.index >= out_end ? 0 : std::min(read, out_end - run.index);
    const bool failed_here = run.rc != DISKIMAGE_ERR_NONE && run.index + read < out_end;
    const uint32_t last = run.index + good - 1;
    const std::size_t bytes =
        good == 0 ? 0 : std::size_t{good - 1} * block_bytes + std::size_t{sectors_of(last)} * DISKIMAGE_SECTOR_SIZE;
    if (!writer.write_units(run.data.first(bytes), block_bytes)) fail_system("cannot write", args.output, errno);
    if (failed_here) {
      writer.finish();  // what came before the failing block still goes out
      print_message(format_error("cannot read", args.image, run.rc, run.detail) + " at block " +
                    std::to_string(run.index + good));
      exit_with(exit_failed);
    }
    bar.update(writer.position());
  }
  if (digest) {
    const image_digest::DigestCheck check = digest->finish();
    using Outcome = image_digest::DigestCheck::Outcome;
    if (check.outcome != Outcome::match && check.outcome != Outcome::match_tail) {
      bar.finish();
      const std::string why =
          check.outcome == Outcome::unreadable
              ? "block " + std::to_string(check.first_unreadable) +
                    " cannot be read, so the digest cannot be checked: " +
                    (check.read_detail.empty() ? std::string(error_reason(check.read_code)) : check.read_detail) +
                    " (code " + std::to_string(check.read_code) + ")"
              : "the data read does not match the image's stored digest (--verify)";
      print_message("cannot extract " + args.image + ": " + why +
                    (to_stdout ? "; the bytes written to standard output are not the image's"
                               : "; no output was left"));
      end_with(exit_failed);
    }
  }
  if (tail < blocks)
    print_warning("blocks " + std::to_string(tail) + " to " + std::to_string(h.total_blocks - 1) + " of " +
                  args.image +
                  " are absent from every image of the chain (the source was shorter than the "
                  "geometry); the output stops after " + std::to_string(writer.position()) + " bytes");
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
  add_force_share_option(cmd);
  cmd->add_flag("--full-blocks", args->full_blocks,
                "write every sector of every block, including those of the last block beyond the geometry "
                "(default: the sectors of the geometry)");
  cmd->add_flag("-f,--force", args->force,
                "write to standard output even when it is a terminal, and replace an OUTPUT that is a disk "
                "image (default: refuse both)");
  cmd->add_flag("--verify", args->verify,
                "check IMAGE's stored digest against the data as it is extracted, as verify does; on a "
                "mismatch fail with no output left (default: not checked)");
  add_threads_option(cmd, args->threads, "reading threads");
  cmd->callback([args] { run_extract(*args); });
}

}  // namespace dsktool
