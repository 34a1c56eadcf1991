// dsktool flatten IMAGE OUTPUT [--parent P]...: one stand-alone image with
// the chain's data.
//
// The chain is packed as if it were the raw disk: diskimage_compress_from()
// reads the chain's blocks, read ahead on every core, up to an absent tail
// (which stays absent, so that the digest covers what the original digest
// covered).  The result has no parent flag, a zero parent digest,
// IMAGE's geometry, block size and compression, every block present up to
// an absent tail, and a digest recomputed over the same data; it is
// byte-identical to packing the original disk with the same settings.
//
// The digest recomputed while reading must equal IMAGE's stored one:
// otherwise the chain no longer holds the data IMAGE describes (damage, or
// writes since packing), and writing a fresh digest would pass that off as
// intact.  flatten then fails unless --ignore-digest is given.  OUTPUT is
// written under a temporary name and renamed at the end.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "image_chain.h"
#include "commands.h"
#include "common/atomic_output.h"
#include "digest/digest_check.h"
#include "error_text.h"
#include "exit_status.h"
#include "image_stats.h"
#include "open_failure.h"
#include "output_guard.h"
#include "parallel_block_reader.h"
#include "progress_bar.h"
#include "subcommand.h"
#include "threads_option.h"
#include "remote_names.h"

namespace dsktool {

namespace {

struct FlattenArgs {
  std::string image;
  std::vector<std::string> parents;
  std::string output;
  bool writable = false;
  bool force = false;
  bool ignore_digest = false;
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

// The raw disk the packer reads: IMAGE's blocks through the chain, in
// order, read ahead on the reader's threads, ending where an absent tail
// begins.  A block that fails to read ends the run with its code.
class ChainBlocks {
 public:
  ChainBlocks(diskimage_handle *image, uint32_t block_size, unsigned threads)
      : block_bytes_(uint64_t{block_size} * DISKIMAGE_SECTOR_SIZE),
        end_(image_digest::absent_tail_start(image)),
        reader_(0, end_, block_bytes_, threads, [image, block_size](uint32_t b, std::span<uint8_t> out) {
          return read_chain_sectors(image, b * block_size, block_size, out.data(), nullptr);
        }) {}

  static diskimage_error read(void *user, uint64_t offset, uint32_t count, void *buffer, uint32_t *done) {
    return static_cast<ChainBlocks *>(user)->next(offset, count, static_cast<uint8_t *>(buffer), *done);
  }

  // The read that failed, when one did (the run that saw it is worthless).
  diskimage_error read_error() const { return error_; }
  uint32_t failed_block() const { return failed_; }

 private:
  diskimage_error next(uint64_t offset, uint32_t count, uint8_t *out, uint32_t &done) {
    done = 0;
    ParallelBlockReader::Block block;
    // The packer asks for whole blocks in order, as the reader hands them.
    if (offset != uint64_t{next_} * block_bytes_ || count != block_bytes_ || !reader_.next(block)) return DISKIMAGE_ERR_NONE;
    ++next_;
    if (block.rc != DISKIMAGE_ERR_NONE) {
      failed_ = block.index;
      error_ = block.rc;
      return block.rc;
    }
    std::memcpy(out, block.data.data(), count);
    done = count;
    return DISKIMAGE_ERR_NONE;
  }

  const uint64_t block_bytes_;
  const uint32_t end_;
  ParallelBlockReader reader_;
  uint32_t next_ = 0;
  uint32_t failed_ = 0;
  diskimage_error error_ = DISKIMAGE_ERR_NONE;
};

// The progress of the packer in the bar: block i done means i blocks.
struct FlattenProgress {
  ProgressBar &bar;
  uint64_t block_bytes;
  static void report(void *user, uint32_t block, int32_t /*ratio*/) {
    auto *p = static_cast<FlattenProgress *>(user);
    p->bar.update(uint64_t{block} * p->block_bytes);
  }
};

// The digest diskimage_compress_from() stored in the finished image: the MD5 of
// everything it read.
bool written_digest(const std::string &name, uint8_t digest[16]) {
  diskimage_handle *handle = diskimage_open(name.c_str(), 0, nullptr);
  if (handle == nullptr) return false;
  std::memcpy(digest, diskimage_get_header(handle)->md5, 16);
  diskimage_close(handle);
  return true;
}

// Judges the data read against IMAGE's digest; ends the command unless it
// matches or --ignore-digest was given.
void check_digest_read(const FlattenArgs &args, const diskimage_header &h, const std::string &written) {
  uint8_t read[16] = {};
  if (!written_digest(written, read)) {
    print_error("cannot read back", args.output, diskimage_last_error());
    end_with(exit_failed);
  }
  if (std::memcmp(read, h.md5, 16) == 0) return;
  std::string why = args.image + "'s data does not match its stored digest (stored " + digest_hex(h.md5) +
                    ", read " + digest_hex(read) + ")";
  if ((h.flags & DISKIMAGE_FLAG_MODIFIED) != 0)
    why += "; it was written since its digest was made (flag 0x4)";
  if (args.ignore_digest) {
    print_warning(why + "; flattened anyway (--ignore-digest), with the digest of the data read");
    return;
  }
  print_message(why + ": not flattened; give --ignore-digest to flatten it anyway");
  end_with(exit_damaged);
}

void run_flatten(const FlattenArgs &args) {
  refuse_url_output(args.output);
  std::vector<std::string> inputs{args.image};
  inputs.insert(inputs.end(), args.parents.begin(), args.parents.end());
  if (output_is_an_input(args.output, inputs)) exit_with(exit_failed);

  install_standard_files();
  ImageChain chain;
  std::string error;
  if (!open_complete_chain(chain, args.image, args.parents, error)) exit_open_failure(error);
  if (!args.force && output_would_replace_data(args.output)) exit_with(exit_failed);
  const diskimage_header h = chain.header();
  const diskimage_header templ = standalone_template(h, args.writable);

  AtomicOutput output(args.output);
  if (!output.create()) {
    if (output.in_use())
      print_message("cannot create " + args.output + ": " + in_use_text(args.output));
    else
      print_system_error("cannot create", args.output, errno);
    exit_with(exit_failed);
  }
  output.close_descriptor();  // the library opens the file by name

  const uint64_t block_bytes = static_cast<uint64_t>(h.block_size) * DISKIMAGE_SECTOR_SIZE;
  ProgressBar bar("flatten", static_cast<uint64_t>(h.total_blocks) * block_bytes);
  diskimage_error rc;
  diskimage_error read_error;
  uint32_t failed_block;
  {
    ChainBlocks source(chain.image(), h.block_size, args.threads);
    FlattenProgress progress{bar, block_bytes};
    diskimage_compress_options options{};
    options.destination = output.name().c_str();
    options.templ = &templ;
    options.threads = args.threads;
    options.codec = DISKIMAGE_DEFLATE_ZLIB;
    options.progress = FlattenProgress::report;
    options.progress_user = &progress;
    rc = diskimage_compress_from(&options, ChainBlocks::read, &source);
    read_error = source.read_error();
    failed_block = source.failed_block();
  }
  bar.finish();
  if (read_error != DISKIMAGE_ERR_NONE) {
    print_message(format_error("cannot read", args.image, read_error) + " at block " +
                  std::to_string(failed_block));
    exit_with(exit_failed);
  }
  if (rc != DISKIMAGE_ERR_NONE) {
    print_error(rc == DISKIMAGE_ERR_WRITE_FAILED ? "cannot write" : "cannot create", args.output, rc);
    exit_with(exit_failed);
  }
  check_digest_read(args, h, output.name());
  if (!output.commit()) {
    print_system_error("cannot create", args.output, errno);
    exit_with(exit_failed);
  }
}

}  // namespace

void register_flatten_command(CLI::App &app) {
  auto args = std::make_shared<FlattenArgs>();
  CLI::App *cmd = app.add_subcommand(
      "flatten", "write a stand-alone image holding the data of IMAGE and its parents, with the same digest");
  cmd->add_option("IMAGE", args->image, "image, stand-alone or a difference image")->required();
  cmd->add_option("OUTPUT", args->output, "stand-alone image to create (an existing image is replaced)")
      ->required();
  add_parent_option(cmd, args->parents);
  cmd->add_flag("--writable", args->writable, "allow the new image to be opened for writing later (default: read-only)");
  cmd->add_flag("--force", args->force, "replace OUTPUT even when it exists and is not an image (default: refuse)");
  cmd->add_flag("--ignore-digest", args->ignore_digest,
                "flatten even when the data read does not match IMAGE's digest (the new image gets the "
                "digest of the data read; default: refuse, status 1)");
  add_threads_option(cmd, args->threads, "deflate and reading threads");
  cmd->callback([args] { run_flatten(*args); });
}

}  // namespace dsktool
