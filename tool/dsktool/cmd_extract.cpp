// dsktool extract IMAGE OUTPUT|- [--parent P]... [--full-blocks]: the raw
// disk back, read sector by sector through the chain.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "chain_holder.h"
#include "chain_links.h"
#include "force_share_option.h"
#include "commands.h"
#include "error_text.h"
#include "image_chain.h"
#include "image_stats.h"
#include "output_guard.h"
#include "parallel_block_reader.h"
#include "progress_bar.h"
#include "sparse_writer.h"
#include "exit_status.h"
#include "subcommand.h"

namespace dsktool {

namespace {

struct ExtractArgs {
  std::string image;
  std::string output;
  std::vector<std::string> parents;
  bool full_blocks = false;
  unsigned threads = 1;
};

// The output file: standard output for "-", otherwise created (truncated).
// Removes a created file unless keep() was called.
class OutputFile {
 public:
  explicit OutputFile(std::string name) : name_(std::move(name)) {}
  ~OutputFile() {
    if (fd_ >= 0 && !is_stdout()) ::close(fd_);
    if (created_ && !kept_) remove_failed_output(name_);
  }
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  bool open() {
    if (is_stdout()) {
      fd_ = STDOUT_FILENO;
      return true;
    }
    fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    created_ = fd_ >= 0;
    return created_;
  }
  bool close() {
    if (fd_ < 0 || is_stdout()) return true;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void keep() { kept_ = true; }
  int fd() const { return fd_; }
  bool is_stdout() const { return name_ == "-"; }
  const std::string &name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

void fail_system(const std::string &what, const std::string &file) {
  print_message(what + " " + file + ": " + std::strerror(errno));
  exit_with(exit_failed);
}

void run_extract(const ExtractArgs &args) {
  std::vector<std::string> inputs{args.image};
  inputs.insert(inputs.end(), args.parents.begin(), args.parents.end());
  if (args.output != "-" && output_is_an_input(args.output, inputs)) exit_with(exit_failed);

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

  OutputFile out(args.output);
  if (!out.open()) fail_system("cannot create", args.output);
  SparseWriter writer(out.fd());
  ProgressBar bar("extract", sectors * DISKIMAGE_SECTOR_SIZE);
  // Blocks are read ahead on the reader's threads and written here in order.
  const auto blocks = static_cast<uint32_t>(std::min<uint64_t>(h.total_blocks, (sectors + bs - 1) / bs));
  const auto sectors_of = [&](uint32_t b) {
    return static_cast<uint32_t>(std::min<uint64_t>(bs, sectors - static_cast<uint64_t>(b) * bs));
  };
  ParallelBlockReader reader(0, blocks, static_cast<std::size_t>(bs) * DISKIMAGE_SECTOR_SIZE, args.threads,
                             [&](uint32_t b, std::span<uint8_t> out) {
                               const uint32_t count = sectors_of(b);
                               return diskimage_read(chain.image(), b * bs, count, out.data()) == count
                                          ? DISKIMAGE_ERR_NONE
                                          : diskimage_last_error();
                             });
  ParallelBlockReader::Block block;
  while (reader.next(block)) {
    const uint32_t b = block.index;
    const uint32_t count = sectors_of(b);
    if (block.rc != DISKIMAGE_ERR_NONE) {
      const diskimage_error code = block.rc;
      if (b >= absent_tail_start(chain.image())) {
        bar.finish();
        print_message("warning: blocks " + std::to_string(b) + " to " + std::to_string(h.total_blocks - 1) +
                      " of " + args.image +
                      " are absent from every image of the chain (the source was shorter than the "
                      "geometry); the output stops after " + std::to_string(writer.position()) + " bytes");
        break;
      }
      bar.finish();
      print_message(format_error("cannot read", args.image, code) + " at block " + std::to_string(b));
      exit_with(exit_failed);
    }
    if (!writer.write({block.data.data(), static_cast<std::size_t>(count) * DISKIMAGE_SECTOR_SIZE}))
      fail_system("cannot write", args.output);
    bar.update(writer.position());
  }
  bar.finish();
  if (!writer.finish() || !out.close()) fail_system("cannot write", args.output);
  out.keep();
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
                "write every sector of every block, including those of the last block beyond the geometry");
  cmd->add_option("--threads", args->threads, "reading threads (0 = one per core; default 1)");
  cmd->callback([args] { run_extract(*args); });
}

}  // namespace dsktool
