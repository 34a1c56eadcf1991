// dsktool pack SOURCE|- IMAGE [--geometry C,H,S] [options]: packs a raw dump
// into an image with every setting of the header template under the
// user's control.
//
// Before anything is created it refuses a SOURCE that is itself an image
// (the arguments swapped), an IMAGE that is an input, and an IMAGE that
// holds other data (unless --force).  SOURCE may be a pipe or standard
// input ("-"): it is read once, in order.  Without --geometry one is chosen
// from SOURCE's size.  A SOURCE longer or shorter than the geometry is
// reported (refused with --strict).  IMAGE is written under a temporary
// name and renamed at the end, so that a failed or interrupted run leaves
// no partial image and an existing IMAGE untouched.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "image_chain.h"
#include "commands.h"
#include "deflate_option.h"
#include "common/atomic_output.h"
#include "common/geometry_fit.h"
#include "common/raw_source.h"
#include "error_text.h"
#include "geometry_option.h"
#include "exit_status.h"
#include "open_failure.h"
#include "output_guard.h"
#include "pack_progress.h"
#include "progress_bar.h"
#include "subcommand.h"
#include "threads_option.h"
#include "remote_names.h"

namespace dsktool {

namespace {

struct PackArgs {
  std::string source;
  std::string image;
  std::vector<uint32_t> geometry;
  uint64_t offset = 0;
  uint32_t block_size = 8;
  std::string compression = "zlib";
  std::vector<std::string> parents;  // nearest first
  std::string deflate = "zlib";
  bool writable = false;
  bool force = false;
  bool strict = false;
  unsigned threads = 0;
};

[[noreturn]] void fail(const std::string &message, int status) {
  print_message(message);
  end_with(status);
}

// The options call's progress, into the bar's printf-style callback.
void forward_progress(void *, uint32_t block, int32_t ratio) {
  pack_progress_callback()("Compressing block %d... (ratio=%d%%)  \r", static_cast<int>(block), ratio);
}

// Opens the parents as a chain (the nearest one is its first member) and
// takes the has-parent flag and the nearest parent's md5 into the template.
void open_parents(const PackArgs &args, ImageChain &chain, std::vector<diskimage_handle *> &parents,
                  diskimage_header &templ) {
  if (args.parents.empty()) return;
  std::string error;
  const std::vector<std::string> farther(args.parents.begin() + 1, args.parents.end());
  if (chain.open(args.parents.front(), farther, false, DISKIMAGE_CHAIN_STRICT, error) !=
      DISKIMAGE_ERR_NONE)
    exit_open_failure(error);
  // Blocks the chain leaves to a parent not given could not be compared.
  if (!chain_is_complete(chain, error)) exit_open_failure(error);
  for (const ImageChain::Member &m : chain.members()) parents.push_back(m.handle);
  const diskimage_header &nearest = chain.header();
  templ.flags |= DISKIMAGE_FLAG_HAS_PARENT;
  std::copy(nearest.md5, nearest.md5 + 16, templ.parent_md5);
}

// The geometry given, or one chosen from the source's size.
DriveGeometry choose_geometry(const PackArgs &args, const RawSource &source) {
  if (!args.geometry.empty()) return {args.geometry[0], args.geometry[1], args.geometry[2]};
  if (!source.size())
    fail("cannot choose a geometry for " + args.source +
             ": its size is not known (it is a stream); give --geometry C,H,S",
         exit_usage);
  const uint64_t size = *source.size();
  const uint64_t bytes = size > args.offset ? size - args.offset : 0;
  // --strict wants a geometry the source fills exactly: one is derived
  // when the size allows it, else the user is told what to give.
  const std::optional<DriveGeometry> g = args.strict ? derive_exact_geometry(bytes) : derive_geometry(bytes);
  if (!g && args.strict && derive_geometry(bytes)) {
    const DriveGeometry covering = *derive_geometry(bytes);
    fail("refusing to pack (--strict): no geometry holds exactly the " + std::to_string(bytes) + " bytes of " +
             args.source + " from the offset on (" +
             (bytes % 512 != 0 ? std::string("not a whole number of 512-byte sectors")
                               : std::string("too many sectors")) +
             "); give --geometry C,H,S, or leave out --strict for the geometry " +
             std::to_string(covering.cylinders) + "," + std::to_string(covering.heads) + "," +
             std::to_string(covering.sectors) + " and its warning",
         exit_failed);
  }
  if (!g)
    fail("cannot choose a geometry for " + args.source + " (" + std::to_string(bytes) +
             " bytes from the offset on); give --geometry C,H,S",
         exit_usage);
  if (!global_options().quiet)
    print_message("geometry " + std::to_string(g->cylinders) + "," + std::to_string(g->heads) + "," +
                  std::to_string(g->sectors) + " chosen for the " + std::to_string(bytes) + " bytes of " +
                  args.source);
  return *g;
}

// Reports a source that does not fit the geometry: a warning, or with
// --strict a refusal.
void report_fit(const PackArgs &args, uint64_t source_bytes, const DriveGeometry &g) {
  const std::string warning = fit_warning(args.source, source_bytes, g, args.block_size);
  if (warning.empty()) return;
  if (args.strict) fail("refusing to pack (--strict): " + warning, exit_failed);
  print_warning(warning);
}

// After packing a stream, whose length is known only now.
void report_stream_fit(const PackArgs &args, const RawSource &source, const DriveGeometry &g,
                       uint64_t total_bytes) {
  const uint64_t taken = source.taken();
  const uint64_t read = taken > args.offset ? taken - args.offset : 0;
  if (read < g.bytes()) {
    report_fit(args, read, g);
  } else if (source.has_more_after(args.offset + total_bytes)) {
    const std::string warning = args.source + " holds more than the " + std::to_string(total_bytes) +
                                " bytes the geometry's blocks cover: the rest is left out";
    if (args.strict) fail("refusing to pack (--strict): " + warning, exit_failed);
    print_warning(warning);
  }
}

void report_library_failure(const PackArgs &args, diskimage_error rc) {
  switch (rc) {
    case DISKIMAGE_ERR_CANNOT_OPEN: print_error("cannot open", args.source, rc); break;
    case DISKIMAGE_ERR_CANNOT_CREATE: print_error("cannot create", args.image, rc); break;
    case DISKIMAGE_ERR_WRITE_FAILED:
      if (errno != 0)
        print_message(format_error("cannot write", args.image, rc) + ": " + system_reason(errno));
      else
        print_error("cannot write", args.image, rc);
      break;
    default: print_error("cannot pack " + args.source + " into", args.image, rc); break;
  }
}

void run_pack(const PackArgs &args) {
  refuse_url_output(args.image);
  std::vector<std::string> inputs{args.source};
  inputs.insert(inputs.end(), args.parents.begin(), args.parents.end());
  if (args.source != "-" && output_is_an_input(args.image, inputs)) exit_with(exit_failed);

  install_standard_files();
  RawSource source;
  if (!source.open(args.source)) {
    const int error = errno;
    fail("cannot open " + args.source + ": " +
             (error == EISDIR ? std::string(source_directory_reason()) : open_errno_reason(error)),
         exit_cannot_open);
  }
  if (source.is_an_image())
    fail("input file " + args.source + " is already a disk image (did you swap the arguments?)", exit_failed);
  if (!args.force && output_would_replace_data(args.image)) exit_with(exit_failed);

  const DriveGeometry g = choose_geometry(args, source);
  diskimage_header templ{};
  templ.compression = args.compression == "none" ? DISKIMAGE_COMPRESSION_NONE : DISKIMAGE_COMPRESSION_ZLIB;
  templ.block_size = args.block_size;
  templ.cylinders = g.cylinders;
  templ.heads = g.heads;
  templ.sectors = g.sectors;
  templ.flags = args.writable ? DISKIMAGE_FLAG_WRITABLE : 0;
  if (diskimage_finding why{}; diskimage_check_template(&templ, &why) != DISKIMAGE_ERR_NONE)
    fail("cannot create " + args.image + ": " + why.reason + " (code " + std::to_string(why.code) + ")",
         exit_failed);
  if (source.size())
    report_fit(args, *source.size() > args.offset ? *source.size() - args.offset : 0, g);
  ImageChain chain;
  std::vector<diskimage_handle *> parents;
  open_parents(args, chain, parents, templ);

  AtomicOutput output(args.image);
  if (!output.create()) {
    if (output.in_use()) fail("cannot create " + args.image + ": " + in_use_text(args.image), exit_in_use);
    fail(format_system_error("cannot create", args.image, errno), exit_failed);
  }
  output.close_descriptor();  // the library opens the file by name

  const uint64_t block_bytes = static_cast<uint64_t>(args.block_size) * DISKIMAGE_SECTOR_SIZE;
  const uint64_t total_bytes = (g.bytes() / DISKIMAGE_SECTOR_SIZE + args.block_size - 1) / args.block_size * block_bytes;
  diskimage_compress_options options{};
  options.source = source.library_name().c_str();
  options.source_offset = args.offset;
  options.destination = output.name().c_str();
  options.templ = &templ;
  options.parents = parents.data();
  options.parent_count = static_cast<uint32_t>(parents.size());
  options.threads = args.threads;
  parse_deflate(args.deflate, options.codec, options.level);
  options.progress = forward_progress;

  ProgressBar bar("pack", total_bytes);
  diskimage_error rc;
  {
    PackProgress progress(bar, block_bytes);
    errno = 0;
    rc = diskimage_compress_with_options(&options);
  }
  bar.finish();
  if (source.read_errno() != 0) fail(format_system_error("cannot read", args.source, source.read_errno()), exit_failed);
  if (rc != DISKIMAGE_ERR_NONE) {
    report_library_failure(args, rc);
    exit_with(exit_failed);
  }
  if (source.is_stream()) report_stream_fit(args, source, g, total_bytes);
  if (!output.commit()) fail(format_system_error("cannot create", args.image, errno), exit_failed);
}

}  // namespace

void register_pack_command(CLI::App &app) {
  auto args = std::make_shared<PackArgs>();
  CLI::App *cmd = app.add_subcommand("pack", "pack a raw disk dump into an image, with every header setting");
  cmd->add_option("SOURCE", args->source, "raw dump to read; - (or a pipe) is read in order")->required();
  cmd->add_option("IMAGE", args->image, "image file to create (an existing image is replaced)")->required();
  add_geometry_option(cmd, args->geometry,
                      "drive geometry: cylinders,heads,sectors per track (default: chosen from SOURCE's size; with "
                      "--strict one that SOURCE fills exactly)");
  cmd->add_option("--offset", args->offset, "byte offset in SOURCE at which sector 0 starts (default 0)")
      ->check(CLI::Range(uint64_t{0}, uint64_t{0xffffffffu}));
  cmd->add_option("--block-size", args->block_size, "sectors per block (1 to 2047; default 8)")
      ->check(CLI::Range(1u, DISKIMAGE_MAX_BLOCK_SECTORS));
  cmd->add_option("--compression", args->compression, "zlib (default) or none")
      ->check(CLI::IsMember({"zlib", "none"}));
  add_parent_option(cmd, args->parents)
      ->description("make a difference image of this chain, nearest parent first (repeat "
                    "--parent): blocks the chain already holds with the same data are left out "
                    "(default: a stand-alone image)");
  add_deflate_option(cmd, args->deflate,
                     "compressor: zlib[:LEVEL] (default zlib:9, as dskpak) or libdeflate[:LEVEL] "
                     "(1 to 12, default 7: much faster, no larger than zlib:9 on disk data; any reader decodes it)");
  cmd->add_flag("--writable", args->writable, "allow the image to be opened for writing later (default: read-only)");
  cmd->add_flag("--force", args->force, "replace IMAGE even when it exists and is not an image (default: refuse)");
  cmd->add_flag("--strict", args->strict, "refuse a SOURCE longer or shorter than the geometry (default: a warning)");
  add_threads_option(cmd, args->threads, "deflate threads");
  cmd->callback([args] { run_pack(*args); });
}

}  // namespace dsktool
