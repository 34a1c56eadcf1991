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
  std::string parent;
  bool writable = false;
  unsigned threads = 0;
};

// Takes the has-parent flag and the parent's md5 from the parent's header.
void adopt_parent(const std::string &parent, diskimage_header &templ) {
  diskimage_handle *handle = diskimage_open(parent.c_str(), 0, nullptr);
  if (handle == nullptr) {
    print_error("cannot open", parent, diskimage_last_error());
    exit_with(exit_cannot_open);
  }
  const diskimage_header *h = diskimage_get_header(handle);
  templ.flags |= DISKIMAGE_FLAG_HAS_PARENT;
  std::copy(h->md5, h->md5 + 16, templ.parent_md5);
  diskimage_close(handle);
}

void run_pack(const PackArgs &args) {
  std::vector<std::string> inputs{args.source};
  if (!args.parent.empty()) inputs.push_back(args.parent);
  if (output_is_an_input(args.image, inputs)) exit_with(exit_failed);

  diskimage_header templ{};
  templ.compression = args.compression == "none" ? DISKIMAGE_COMPRESSION_NONE : DISKIMAGE_COMPRESSION_ZLIB;
  templ.block_size = args.block_size;
  templ.cylinders = args.geometry.at(0);
  templ.heads = args.geometry.at(1);
  templ.sectors = args.geometry.at(2);
  templ.flags = args.writable ? DISKIMAGE_FLAG_WRITABLE : 0;

  install_standard_files();
  if (!args.parent.empty()) adopt_parent(args.parent, templ);
  diskimage_set_threads(args.threads);

  const uint64_t block_bytes = static_cast<uint64_t>(args.block_size) * DISKIMAGE_SECTOR_SIZE;
  const uint64_t sectors = static_cast<uint64_t>(templ.cylinders) * templ.heads * templ.sectors;
  ProgressBar bar("pack", (sectors + args.block_size - 1) / args.block_size * block_bytes);
  diskimage_error rc;
  {
    PackProgress progress(bar, block_bytes);
    rc = diskimage_compress(args.source.c_str(), static_cast<uint32_t>(args.offset), args.image.c_str(),
                            &templ, args.parent.empty() ? nullptr : args.parent.c_str(),
                            pack_progress_callback());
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
  cmd->add_option("--parent", args->parent,
                  "make a difference image: blocks equal to this image's are left out")
      ->check(CLI::ExistingFile);
  cmd->add_flag("--writable", args->writable, "allow the image to be opened for writing later");
  cmd->add_option("--threads", args->threads, "deflate threads (0 = one per core, the default)");
  cmd->callback([args] { run_pack(*args); });
}

}  // namespace dsktool
