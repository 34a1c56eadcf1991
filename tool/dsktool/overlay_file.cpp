#include "overlay_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <CLI/CLI.hpp>

#include "image_chain.h"
#include "common/atomic_output.h"
#include "error_text.h"
#include "exit_status.h"
#include "header_edit.h"
#include "open_failure.h"
#include "remote_names.h"
#include "subcommand.h"

namespace dsktool {

namespace {

[[noreturn]] void fail(const std::string &message, int status) {
  print_message(message);
  end_with(status);
}

bool exists(const std::string &name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

// The header of an empty writable overlay on `base`: its disk, every
// block absent.
diskimage_header overlay_template(const diskimage_header &base) {
  diskimage_header t{};
  t.cylinders = base.cylinders;
  t.heads = base.heads;
  t.sectors = base.sectors;
  t.block_size = base.block_size;
  t.compression = base.compression;
  t.flags = DISKIMAGE_FLAG_WRITABLE | DISKIMAGE_FLAG_HAS_PARENT;
  std::copy(base.md5, base.md5 + 16, t.parent_md5);
  return t;
}

// Creates `overlay` on the open `base` under a temporary name, renamed into
// place once whole: a failed run leaves nothing behind.  The header's md5
// holds a random identity, with the modified flag (no digest is made), as
// for every created image.
void create_overlay(const std::string &overlay, const ImageChain &base) {
  const diskimage_header templ = overlay_template(base.header());
  AtomicOutput out(overlay);
  if (!out.create()) {
    if (out.in_use()) fail("cannot create " + overlay + ": " + in_use_text(overlay), exit_in_use);
    fail(format_system_error("cannot create", overlay, errno), exit_failed);
  }
  out.close_descriptor();
  const diskimage_error rc = diskimage_create(out.name().c_str(), &templ);
  if (rc != DISKIMAGE_ERR_NONE) fail(format_error("cannot create", overlay, rc), exit_failed);
  uint8_t identity[16];
  std::random_device source;
  for (uint8_t &b : identity) b = static_cast<uint8_t>(source());
  int status = exit_failed;
  if (!edit_header(out.name(), diskimage_header_update{DISKIMAGE_FLAG_MODIFIED, 0, identity, nullptr}, status))
    end_with(status);
  if (!out.commit()) fail(format_system_error("cannot rename the new overlay to", overlay, errno), exit_failed);
}

// An existing overlay must be a difference image of this base: the
// library's link check then compares its parent digest with the base's.
void check_existing_overlay(const std::string &overlay, const std::string &base) {
  diskimage_handle *h = diskimage_open(overlay.c_str(), 0, nullptr);
  if (h == nullptr) exit_open_failure(open_failure_text(overlay, overlay, false, diskimage_last_error()));
  const bool has_parent = (diskimage_get_header(h)->flags & DISKIMAGE_FLAG_HAS_PARENT) != 0;
  diskimage_close(h);
  if (!has_parent)
    fail("cannot use " + overlay + " as the overlay of " + shown_name(base) +
             ": it is a stand-alone image, not a difference image (name a new file to create one)",
         exit_cannot_open);
}

}  // namespace

CLI::Option *add_overlay_option(CLI::App *command, std::string &overlay) {
  return command->add_option(
      "--overlay", overlay,
      "serve IMAGE (a URL, or any image that must stay as it is) under this local difference "
      "image: created empty on IMAGE when it does not exist, reused when its parent digest is "
      "IMAGE's; with --writable every write goes to it, never to IMAGE (default: none)");
}

void open_overlay_chain(ImageChain &chain, const std::string &overlay, const std::string &base,
                        const std::vector<std::string> &parents, bool writable) {
  refuse_url_output(overlay);
  std::vector<std::string> below{base};
  below.insert(below.end(), parents.begin(), parents.end());
  std::string error;
  if (exists(overlay)) {
    check_existing_overlay(overlay, base);
  } else {
    ImageChain base_chain;
    if (!open_complete_chain(base_chain, base, parents, error)) exit_open_failure(error);
    create_overlay(overlay, base_chain);
  }
  if (chain.open(overlay, below, writable, DISKIMAGE_CHAIN_STRICT, error) != DISKIMAGE_ERR_NONE)
    exit_open_failure(error);
  if (!chain_is_complete(chain, error)) exit_open_failure(error);
}

}  // namespace dsktool
