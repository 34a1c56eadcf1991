// dsktool rebase CHILD --parent NEW... [--old-parent OLD...] [--unsafe]:
// moves a difference image onto another chain.
//
// CHILD is read through its current chain (--old-parent, nearest first;
// none for an image without a parent) and compared, block by block of
// CHILD, with the new chain (--parent, nearest first).  Every block CHILD
// does not hold and whose sectors the two chains do not read alike is
// stored in CHILD, so that CHILD reads the same disk on the new chain.
// Then its header names NEW's md5 (and gets the has-parent flag).  CHILD
// must be writable; both chains must be complete.
//
// The data CHILD reads does not change.  Its md5 is kept; when it still
// matches the data (computed during the comparison) and CHILD was not
// marked modified before, the modified flag the writes set is cleared.
//
// Interrupted during the writes, CHILD still names its old parent and
// reads the same data on it: run rebase again.  The header is rewritten
// last, parent digest before flags.
//
// --unsafe only rewrites the parent digest (and sets the has-parent flag):
// no data is compared or copied, and CHILD reads whatever the new chain
// holds where it holds no block.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_chain.h"
#include "commands.h"
#include "error_text.h"
#include "exit_status.h"
#include "header_edit.h"
#include "image_stats.h"
#include "md5/md5.h"
#include "open_failure.h"
#include "output_guard.h"
#include "progress_bar.h"
#include "subcommand.h"
#include "remote_names.h"

namespace dsktool {

namespace {

struct RebaseArgs {
  std::string child;
  std::vector<std::string> parents;
  std::vector<std::string> old_parents;
  bool unsafe = false;
  bool json = false;
};

void fail(const std::string &message, int status) {
  print_message(message);
  exit_with(status);
}

// Opens the new chain (nearest first); it need not be complete for
// --unsafe.
void open_new_chain(ImageChain &chain, const RebaseArgs &args, bool complete) {
  const std::vector<std::string> farther(args.parents.begin() + 1, args.parents.end());
  std::string error;
  const bool ok = complete ? open_complete_chain(chain, args.parents.front(), farther, error)
                           : chain.open(args.parents.front(), farther, false,
                                        DISKIMAGE_CHAIN_STRICT, error) == DISKIMAGE_ERR_NONE;
  if (!ok) exit_open_failure(error);
}

void relink(const RebaseArgs &args, const uint8_t new_parent_md5[16], uint32_t clear_flags) {
  int status = exit_failed;
  if (!edit_header(args.child,
                   diskimage_header_update{DISKIMAGE_FLAG_HAS_PARENT, clear_flags, nullptr, new_parent_md5},
                   status))
    exit_with(status);
}

// The result as JSON: the child, its new parent and the parent digest it
// now names, and the blocks stored (null when --unsafe compared nothing).
void print_json_report(const RebaseArgs &args, const uint8_t *parent_md5, const uint32_t *stored) {
  const nlohmann::json report = {{"child", args.child},
                                 {"parent", args.parents.front()},
                                 {"parent_md5", digest_hex(parent_md5)},
                                 {"stored_blocks", stored ? nlohmann::json(*stored) : nlohmann::json(nullptr)}};
  std::printf("%s\n", report.dump(2).c_str());
}

void rebase_unsafe(const RebaseArgs &args) {
  ImageChain chain;
  open_new_chain(chain, args, false);
  uint8_t md5[16];
  std::memcpy(md5, chain.header().md5, 16);
  chain.close();
  relink(args, md5, 0);
  if (args.json)
    print_json_report(args, md5, nullptr);
  else if (!global_options().quiet)
    std::printf("%s now names %s (md5 %s) as its parent; no data was compared\n", args.child.c_str(),
                args.parents.front().c_str(), digest_hex(md5).c_str());
}

bool child_holds(diskimage_handle *child, uint32_t block) {
  uint64_t offset = 0;
  uint32_t length = 0;
  return diskimage_get_block_entry(child, block, &offset, &length) == DISKIMAGE_ERR_NONE &&
         (offset != 0 || length != 0);
}

void rebase_safe(const RebaseArgs &args) {
  ImageChain old_chain;
  std::string error;
  const diskimage_error rc =
      old_chain.open(args.child, args.old_parents, true, DISKIMAGE_CHAIN_STRICT, error);
  if (rc == DISKIMAGE_ERR_READ_ONLY)
    fail("cannot rebase " + args.child + ": the image is read-only (dsktool amend " + args.child +
             " --writable, or --unsafe to change only its parent digest)",
         exit_failed);
  if (rc != DISKIMAGE_ERR_NONE) exit_open_failure(error);
  if (!chain_is_complete(old_chain, error))
    fail(error + " (its current chain goes with --old-parent)", exit_cannot_open);
  ImageChain new_chain;
  open_new_chain(new_chain, args, true);

  diskimage_handle *child = old_chain.image();
  const diskimage_header h = old_chain.header();
  const diskimage_header &nh = new_chain.header();
  const uint64_t new_reach = uint64_t{nh.total_blocks} * nh.block_size;
  const uint32_t bs = h.block_size;
  std::vector<uint8_t> old_data(uint64_t{bs} * DISKIMAGE_SECTOR_SIZE);
  std::vector<uint8_t> new_data(old_data.size());
  md5_context context;
  md5_init(&context);
  uint32_t stored = 0;
  uint32_t failed = 0;
  ProgressBar bar("rebase", uint64_t{h.total_blocks} * old_data.size());
  for (uint32_t b = 0; b < h.total_blocks; ++b) {
    bar.update(uint64_t{b} * old_data.size());
    const uint32_t first = b * bs;
    if (diskimage_error code = read_chain_sectors(child, first, bs, old_data.data(), &failed); code)
      fail(format_error("cannot read", args.child, code) + " at sector " + std::to_string(failed), exit_failed);
    md5_update(&context, old_data.data(), old_data.size());
    if (child_holds(child, b)) continue;
    bool same = uint64_t{first} + bs <= new_reach;
    if (same) {
      if (diskimage_error code = read_chain_sectors(new_chain.image(), first, bs, new_data.data(), &failed); code)
        fail(format_error("cannot read", args.parents.front(), code) + " at sector " + std::to_string(failed),
             exit_failed);
      same = old_data == new_data;
    }
    if (same) continue;
    if (diskimage_write(child, first, bs, old_data.data()) != bs)
      fail(format_error("cannot write", args.child, diskimage_last_error()) + " at block " + std::to_string(b),
           exit_failed);
    ++stored;
  }
  bar.finish();
  uint8_t digest[16];
  md5_final(digest, &context);
  uint8_t new_parent_md5[16];
  std::memcpy(new_parent_md5, nh.md5, 16);
  const bool digest_holds = std::memcmp(digest, h.md5, 16) == 0 && (h.flags & DISKIMAGE_FLAG_MODIFIED) == 0;
  new_chain.close();
  old_chain.close();
  relink(args, new_parent_md5, digest_holds ? DISKIMAGE_FLAG_MODIFIED : 0);
  if (args.json)
    print_json_report(args, new_parent_md5, &stored);
  else if (!global_options().quiet)
    std::printf("rebased %s onto %s (md5 %s): stored %u blocks where the chains differ\n", args.child.c_str(),
                args.parents.front().c_str(), digest_hex(new_parent_md5).c_str(), stored);
}

void run_rebase(const RebaseArgs &args) {
  refuse_url_output(args.child);
  // CHILD in its own new chain would read its own writes as its parent.
  if (output_is_an_input(args.child, args.parents)) exit_with(exit_failed);
  install_standard_files();
  if (args.unsafe)
    rebase_unsafe(args);
  else
    rebase_safe(args);
}

}  // namespace

void register_rebase_command(CLI::App &app) {
  auto args = std::make_shared<RebaseArgs>();
  CLI::App *cmd = app.add_subcommand(
      "rebase", "move a difference image onto another chain, storing the blocks where the chains differ");
  cmd->add_option("CHILD", args->child, "difference image to move (writable unless --unsafe)")->required();
  add_parent_option(cmd, args->parents)->required()->description(
      "new parent image; repeat from the nearest to the farthest");
  cmd->add_option("--old-parent", args->old_parents,
                  "current parent image; repeat from the nearest to the farthest (default: none, "
                  "CHILD has no parent now)")
      ->take_all()
      ->allow_extra_args(false)
      ->type_size(1);
  cmd->add_flag("--unsafe", args->unsafe, "only rewrite the parent digest; compare and copy nothing (default: compare and store "
                "the blocks where the chains differ)");
  cmd->add_flag("--json", args->json, "print the result as JSON (default: text)");
  cmd->callback([args] { run_rebase(*args); });
}

}  // namespace dsktool
