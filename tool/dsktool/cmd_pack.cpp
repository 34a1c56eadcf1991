// dsktool pack SOURCE IMAGE --geometry C,H,S [options]: packs a raw dump
// into an image with every setting of the header template under the
// user's control.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "error_text.h"
#include "image_chain.h"
#include "output_guard.h"
#include "pack_progress.h"
#include "progress_bar.h"
#include "exit_status.h"
#include "subcommand.h"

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
  unsigned threads = 0;
};

// "zlib", "libdeflate", optionally ":LEVEL": the codec and level, or
// false when the text names neither.
bool parse_deflate(const std::string &text, uint32_t &codec, int32_t &level) {
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  if (name == "zlib")
    codec = DISKIMAGE_DEFLATE_ZLIB;
  else if (name == "libdeflate")
    codec = DISKIMAGE_DEFLATE_LIBDEFLATE;
  else
    return false;
  level = 0;
  if (colon == std::string::npos) return true;
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  level = std::stoi(digits);
  return level >= 1 && level <= (codec == DISKIMAGE_DEFLATE_ZLIB ? 9 : 12);
}

// The options call's progress, into the bar's printf-style callback.
void forward_progress(void *, uint32_t block, int32_t ratio) {
  pack_progress_callback()("Compressing block %d... (ratio=%d%%)  \r", static_cast<int>(block), ratio);
}

void run_pack(const PackArgs &args) {
  std::vector<std::string> inputs{args.source};
  inputs.insert(inputs.end(), args.parents.begin(), args.parents.end());
  if (output_is_an_input(args.image, inputs)) exit_with(exit_failed);

  diskimage_header templ{};
  templ.compression = args.compression == "none" ? DISKIMAGE_COMPRESSION_NONE : DISKIMAGE_COMPRESSION_ZLIB;
  templ.block_size = args.block_size;
  templ.cylinders = args.geometry.at(0);
  templ.heads = args.geometry.at(1);
  templ.sectors = args.geometry.at(2);
  templ.flags = args.writable ? DISKIMAGE_FLAG_WRITABLE : 0;

  install_standard_files();
  // The parents, opened as a chain: the nearest one is its first member.
  ImageChain chain;
  std::vector<diskimage_handle *> parents;
  if (!args.parents.empty()) {
    std::string error;
    const std::vector<std::string> farther(args.parents.begin() + 1, args.parents.end());
    if (chain.open(args.parents.front(), farther, false, ImageChain::LinkPolicy::strict, error) !=
        DISKIMAGE_ERR_NONE) {
      print_message(error);
      exit_with(exit_cannot_open);
    }
    for (const ImageChain::Member &m : chain.members()) parents.push_back(m.handle);
    const diskimage_header &nearest = chain.header();
    templ.flags |= DISKIMAGE_FLAG_HAS_PARENT;
    std::copy(nearest.md5, nearest.md5 + 16, templ.parent_md5);
  }
  diskimage_compress_options options{};
  options.source = args.source.c_str();
  options.source_offset = args.offset;
  options.destination = args.image.c_str();
  options.templ = &templ;
  options.parents = parents.data();
  options.parent_count = static_cast<uint32_t>(parents.size());
  options.threads = args.threads;
  parse_deflate(args.deflate, options.codec, options.level);
  options.progress = forward_progress;

  const uint64_t block_bytes = static_cast<uint64_t>(args.block_size) * DISKIMAGE_SECTOR_SIZE;
  const uint64_t sectors = static_cast<uint64_t>(templ.cylinders) * templ.heads * templ.sectors;
  ProgressBar bar("pack", (sectors + args.block_size - 1) / args.block_size * block_bytes);
  diskimage_error rc;
  {
    PackProgress progress(bar, block_bytes);
    rc = diskimage_compress_with_options(&options);
  }
  bar.finish();
  if (rc != DISKIMAGE_ERR_NONE) {
    // The library names no file; the source and parent are the usual
    // suspects for CANNOT_OPEN, the image for everything else.
    const std::string &file = rc == DISKIMAGE_ERR_CANNOT_OPEN ? args.source : args.image;
    if (rc == DISKIMAGE_ERR_BAD_ARGUMENT)
      print_message("cannot pack " + file + ": the geometry does not fit the format (code 4)");
    else
      print_error("cannot pack", file, rc);
    exit_with(exit_failed);
  }
}

}  // namespace

void register_pack_command(CLI::App &app) {
  auto args = std::make_shared<PackArgs>();
  CLI::App *cmd = app.add_subcommand("pack", "pack a raw disk dump into an image, with every header setting");
  cmd->add_option("SOURCE", args->source, "raw dump to read")->required()->check(CLI::ExistingFile);
  cmd->add_option("IMAGE", args->image, "image file to create (replaced if it exists)")->required();
  cmd->add_option("--geometry", args->geometry, "drive geometry: cylinders,heads,sectors per track")
      ->required()
      ->delimiter(',')
      ->expected(3);
  cmd->add_option("--offset", args->offset, "byte offset in SOURCE at which sector 0 starts")
      ->check(CLI::Range(uint64_t{0}, uint64_t{0xffffffffu}));
  cmd->add_option("--block-size", args->block_size, "sectors per block (1 to 2047; default 8)")
      ->check(CLI::Range(1u, DISKIMAGE_MAX_BLOCK_SECTORS));
  cmd->add_option("--compression", args->compression, "zlib (default) or none")
      ->check(CLI::IsMember({"zlib", "none"}));
  add_parent_option(cmd, args->parents)
      ->description("make a difference image of this chain, nearest parent first (repeat "
                    "--parent): blocks the chain already holds with the same data are left out")
      ->check(CLI::ExistingFile);
  cmd->add_option("--deflate", args->deflate,
                  "compressor: zlib[:LEVEL] (default zlib:9, as dskpak) or libdeflate[:LEVEL] "
                  "(1 to 12, default 9; much faster, any reader decodes it)")
      ->check([](const std::string &text) {
        uint32_t codec = 0;
        int32_t level = 0;
        return parse_deflate(text, codec, level)
                   ? std::string()
                   : "expected zlib, zlib:1 to zlib:9, libdeflate or libdeflate:1 to libdeflate:12";
      });
  cmd->add_flag("--writable", args->writable, "allow the image to be opened for writing later");
  cmd->add_option("--threads", args->threads, "deflate threads (0 = one per core, the default)");
  cmd->callback([args] { run_pack(*args); });
}

}  // namespace dsktool
