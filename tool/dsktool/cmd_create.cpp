// dsktool create IMAGE --geometry C,H,S | --size BYTES [--block-size N]
//                      [--compression none|zlib] [--parent P]... [--force]
//
// Makes an empty writable image: every block absent, so the disk reads as
// zeros.  With --parent (a chain, nearest first) it makes an empty overlay
// on that chain instead: the has-parent flag, the nearest parent's md5 as
// parent digest, and the parent's geometry, block size and compression
// unless given.  Creating takes no longer than writing the block map: no
// digest is made.  The header's md5 holds a fresh random identity instead,
// so that difference images can name the new image as their parent, and
// the image carries DISKIMAGE_FLAG_MODIFIED (its digest does not describe
// its data) until `dsktool reseal` makes the digest; verify says so.  The
// image is written under a temporary name beside IMAGE and renamed over it
// when complete (see common/atomic_output.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_chain.h"
#include "commands.h"
#include "error_text.h"
#include "geometry_option.h"
#include "exit_status.h"
#include "header_edit.h"
#include "image_digest.h"
#include "image_handle.h"
#include "image_stats.h"
#include "output_guard.h"
#include "common/atomic_output.h"
#include "common/geometry_fit.h"
#include "open_failure.h"
#include "subcommand.h"
#include "remote_names.h"

namespace dsktool {

namespace {

struct CreateArgs {
  std::string image;
  std::vector<uint32_t> geometry;
  uint64_t size = 0;
  bool size_given = false;
  bool json = false;
  uint32_t block_size = 0;  // 0: the parent's, or 8
  std::string compression;  // empty: the parent's, or zlib
  std::vector<std::string> parents;
  bool force = false;
};

constexpr uint32_t default_block_size = 8;

// 16 random bytes: an identity no other image has, standing in for the
// digest until one is made.
void random_identity(uint8_t (&md5)[16]) {
  std::random_device source;
  for (std::size_t i = 0; i < sizeof md5; i += 4) {
    const uint32_t word = source();
    for (std::size_t k = 0; k < 4; ++k) md5[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
}

// True when `name` exists and does not begin with the image signature.
bool exists_as_non_image(const std::string &name) {
  std::FILE *f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return false;
  char signature[DISKIMAGE_SIGNATURE_SIZE] = {};
  const std::size_t got = std::fread(signature, 1, sizeof signature, f);
  std::fclose(f);
  return got != sizeof signature || std::memcmp(signature, DISKIMAGE_SIGNATURE, sizeof signature) != 0;
}

// The geometry, block size and compression of the new image.
diskimage_header new_template(const CreateArgs &args, const diskimage_header *parent) {
  diskimage_header t{};
  t.flags = DISKIMAGE_FLAG_WRITABLE;
  if (!args.geometry.empty()) {
    t.cylinders = args.geometry.at(0);
    t.heads = args.geometry.at(1);
    t.sectors = args.geometry.at(2);
  } else if (args.size_given) {
    const std::optional<DriveGeometry> g = derive_geometry(args.size);
    if (!g) {
      print_message("cannot create " + args.image + ": a disk of " + std::to_string(args.size) +
                    " bytes does not fit the format (at most " + std::to_string(largest_derived_bytes()) +
                    " bytes)");
      exit_with(exit_failed);
    }
    t.cylinders = g->cylinders;
    t.heads = g->heads;
    t.sectors = g->sectors;
  } else {
    t.cylinders = parent->cylinders;
    t.heads = parent->heads;
    t.sectors = parent->sectors;
  }
  t.block_size = args.block_size != 0 ? args.block_size
                 : parent != nullptr  ? parent->block_size
                                      : default_block_size;
  if (!args.compression.empty())
    t.compression = args.compression == "none" ? DISKIMAGE_COMPRESSION_NONE : DISKIMAGE_COMPRESSION_ZLIB;
  else
    t.compression = parent != nullptr ? parent->compression : DISKIMAGE_COMPRESSION_ZLIB;
  if (parent != nullptr) {
    t.flags |= DISKIMAGE_FLAG_HAS_PARENT;
    std::copy(parent->md5, parent->md5 + 16, t.parent_md5);
  }
  return t;
}

void fail(const std::string &message, int status) {
  print_message(message);
  exit_with(status);
}

// An overlay's blocks must lie within the sectors its parent addresses:
// the library reads a block the overlay does not hold from the parent, and
// a sector beyond the parent's last block cannot be read there.
void check_overlay_reach(const std::string &image, const diskimage_header &templ,
                         const diskimage_header &parent) {
  const uint64_t sectors = uint64_t{templ.cylinders} * templ.heads * templ.sectors;
  const uint64_t reach = (sectors + templ.block_size - 1) / templ.block_size * templ.block_size;
  const uint64_t parent_reach = uint64_t{parent.total_blocks} * parent.block_size;
  if (reach > parent_reach)
    fail("cannot create " + image + ": its blocks of " + std::to_string(templ.block_size) + " sectors reach sector " +
             std::to_string(reach) + ", beyond the parent's last sector " + std::to_string(parent_reach - 1) +
             " (choose a block size that divides the disk, or a smaller geometry)",
         exit_failed);
}

void run_create(const CreateArgs &args) {
  refuse_url_output(args.image);
  if (args.geometry.empty() && !args.size_given && args.parents.empty())
    fail("create needs --geometry C,H,S or --size BYTES (or --parent to take the parent's)",
         exit_usage);
  if (output_is_an_input(args.image, args.parents)) exit_with(exit_failed);
  if (!args.force && exists_as_non_image(args.image))
    fail("refusing to replace " + args.image + ": it is not a disk image (use --force)", exit_failed);

  install_standard_files();
  ImageChain chain;
  std::string error;
  if (!args.parents.empty()) {
    const std::vector<std::string> farther(args.parents.begin() + 1, args.parents.end());
    if (!open_complete_chain(chain, args.parents.front(), farther, error)) exit_open_failure(error);
  }
  const diskimage_header templ = new_template(args, chain.image() ? &chain.header() : nullptr);
  if (chain.image()) check_overlay_reach(args.image, templ, chain.header());

  AtomicOutput out(args.image);
  if (!out.create()) {
    if (out.in_use()) fail("cannot create " + args.image + ": " + in_use_text(args.image), exit_in_use);
    fail(format_system_error("cannot create", args.image, errno), exit_failed);
  }
  out.close_descriptor();
  const diskimage_error rc = diskimage_create(out.name().c_str(), &templ);
  if (rc == DISKIMAGE_ERR_BAD_ARGUMENT)
    fail("cannot create " + args.image + ": the geometry does not fit the format (code 4)", exit_failed);
  if (rc != DISKIMAGE_ERR_NONE) fail(format_error("cannot create", args.image, rc), exit_failed);

  uint8_t md5[16];
  random_identity(md5);
  int status = exit_failed;
  if (!edit_header(out.name(), diskimage_header_update{DISKIMAGE_FLAG_MODIFIED, 0, md5, nullptr}, status))
    exit_with(exit_failed);
  if (!out.commit()) fail(format_system_error("cannot rename the new image to", args.image, errno), exit_failed);

  const uint64_t bytes = uint64_t{templ.cylinders} * templ.heads * templ.sectors * DISKIMAGE_SECTOR_SIZE;
  const char *compression = templ.compression == DISKIMAGE_COMPRESSION_NONE ? "none" : "zlib";
  if (args.json) {
    const nlohmann::json report = {
        {"image", args.image},
        {"geometry", {{"cylinders", templ.cylinders}, {"heads", templ.heads}, {"sectors", templ.sectors}}},
        {"bytes", bytes},
        {"block_size", templ.block_size},
        {"compression", compression},
        {"parent", args.parents.empty() ? nlohmann::json(nullptr) : nlohmann::json(args.parents.front())},
        {"md5", digest_hex(md5)}};
    std::printf("%s\n", report.dump(2).c_str());
  } else if (!global_options().quiet) {
    std::string line = "created " + args.image + ": geometry " + std::to_string(templ.cylinders) + "," +
                       std::to_string(templ.heads) + "," + std::to_string(templ.sectors) + " (" +
                       std::to_string(bytes) + " bytes), block size " + std::to_string(templ.block_size) +
                       ", compression " + compression;
    if (!args.parents.empty()) line += ", parent " + args.parents.front();
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

namespace {

// --size takes a count of bytes: CLI11's size parser would read "-5" as a
// huge number.
std::string size_problem(const std::string &text) {
  if (!text.empty() && text.front() >= '1' && text.front() <= '9') return {};
  return "give the disk's size in bytes, more than 0 (such as 10G), not " + text;
}

}  // namespace

void register_create_command(CLI::App &app) {
  auto args = std::make_shared<CreateArgs>();
  CLI::App *cmd = app.add_subcommand(
      "create", "create an empty writable image, or an empty writable overlay on a chain (--parent)");
  cmd->add_option("IMAGE", args->image, "image file to create")->required();
  CLI::Option *geometry =
      add_geometry_option(cmd, args->geometry,
                          "drive geometry: cylinders,heads,sectors per track; one of --geometry, --size and "
                          "--parent is required (default: the parent's geometry)");
  CLI::Option *size = cmd->add_option("--size", args->size,
                  "disk size in bytes (suffixes K, M, G, T: powers of 1024); the geometry is chosen "
                  "as pack chooses it: 16 heads x 63 sectors up to 504 MiB, 255 x 63 beyond, with whole "
                  "cylinders covering the size; one of --geometry, --size and --parent is required")
      ->check(size_problem)
      ->transform(CLI::AsSizeValue(false))
      ->excludes(geometry);
  cmd->add_option("--block-size", args->block_size,
                  "sectors per block (1 to 2047; default 8, or the parent's)")
      ->check(CLI::Range(1u, DISKIMAGE_MAX_BLOCK_SECTORS));
  cmd->add_option("--compression", args->compression, "zlib or none (default zlib, or the parent's)")
      ->check(CLI::IsMember({"zlib", "none"}));
  add_parent_option(cmd, args->parents);
  cmd->add_flag("--force", args->force, "replace an existing file that is not a disk image (default: refuse)");
  cmd->add_flag("--json", args->json, "print the new image's settings as JSON (default: text)");
  cmd->callback([args, size] {
    args->size_given = size->count() > 0;
    run_create(*args);
  });
}

}  // namespace dsktool
