// dsktool flatten IMAGE OUTPUT [--parent P]...: one stand-alone image with
// the chain's data.
//
// The chain is packed as if it were the raw disk: diskimage_compress()
// reads a virtual source served by diskimage_read() over the chain (see
// chain_source.h).  The result has no parent flag, a zero parent digest,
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
#include <string>
#include <vector>

#include "chain_links.h"
#include "chain_source.h"
#include "commands.h"
#include "common/atomic_output.h"
#include "error_text.h"
#include "exit_status.h"
#include "image_chain.h"
#include "image_stats.h"
#include "open_failure.h"
#include "output_guard.h"
#include "pack_progress.h"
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

// The digest diskimage_compress() stored in the finished image: the MD5 of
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
  diskimage_set_threads(args.threads);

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
    ChainSource source(chain.image(), args.threads);
    PackProgress progress(bar, block_bytes);
    rc = diskimage_compress(ChainSource::name(), 0, output.name().c_str(), &templ, nullptr,
                            pack_progress_callback());
    read_error = ChainSource::read_error();
    failed_block = ChainSource::failed_block();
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
