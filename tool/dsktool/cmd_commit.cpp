// dsktool commit CHILD --parent P [--parent Q]...: moves a difference
// image's data into its parent.
//
// The parent P (the nearest image given, which must be writable) receives
// every block CHILD holds, sector for sector, whatever the two block
// sizes; P is then resealed (its md5 recomputed through its own chain, the
// modified flag cleared), and CHILD is replaced by an empty overlay of the
// same geometry, block size, compression and flags, linked to P's new md5.
// CHILD reads the same disk before and after; P now reads what CHILD read.
//
// Steps, in this order, so that an interrupted commit loses nothing:
//   1. CHILD's blocks are written into P.  The library marks P modified
//      before the first write reaches it; P's stored md5 is left as it was,
//      so CHILD still opens on P.  Interrupted here: run commit again.
//   2. P's new digest D and the empty overlay's digest are computed, and
//      the overlay is written under a temporary name beside CHILD, linked
//      to D, then renamed over CHILD.  Interrupted before the rename: as
//      in 1.
//   3. P's header gets md5 D and loses the modified flag.  Interrupted
//      between the rename and this: CHILD is empty and names D while P
//      still stores its old md5, marked modified; `dsktool reseal P
//      [--parent Q]...` finishes the commit.
// Other children of P read P's new data afterwards and no longer match
// its digest.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_chain.h"
#include "commands.h"
#include "error_text.h"
#include "exit_status.h"
#include "header_edit.h"
#include "image_digest.h"
#include "image_handle.h"
#include "image_stats.h"
#include "common/atomic_output.h"
#include "open_failure.h"
#include "output_guard.h"
#include "progress_bar.h"
#include "subcommand.h"
#include "remote_names.h"

namespace dsktool {

namespace {

struct CommitArgs {
  std::string child;
  std::vector<std::string> parents;
  bool json = false;
};

void fail(const std::string &message, int status) {
  print_message(message);
  exit_with(status);
}

std::vector<std::string> farther_than_nearest(const std::vector<std::string> &parents) {
  return std::vector<std::string>(parents.begin() + 1, parents.end());
}

// Checks the chain and the parent before anything is written; returns
// CHILD's header.
diskimage_header check_commit(const CommitArgs &args) {
  ImageChain chain;
  std::string error;
  if (!open_complete_chain(chain, args.child, args.parents, error)) exit_open_failure(error);
  const diskimage_header child = chain.header();
  const diskimage_header parent = *diskimage_get_header(chain.members()[1].handle);
  const std::string &p = args.parents.front();
  if ((parent.flags & DISKIMAGE_FLAG_WRITABLE) == 0)
    fail("cannot commit into " + p + ": the image is read-only (dsktool amend " + p + " --writable)",
         exit_failed);
  // Emptied, CHILD reads every block from P: its blocks must lie within
  // the sectors P addresses.
  const uint64_t parent_reach = uint64_t{parent.total_blocks} * parent.block_size;
  const uint64_t child_reach = uint64_t{child.total_blocks} * child.block_size;
  if (child_reach > parent_reach)
    fail("cannot commit " + args.child + " into " + p + ": its blocks reach sector " +
             std::to_string(child_reach) + ", beyond the parent's last sector " +
             std::to_string(parent_reach - 1),
         exit_failed);
  return child;
}

// Step 1: every block CHILD holds, written into the parent.  Returns the
// number of blocks.
uint32_t copy_blocks(const CommitArgs &args, const diskimage_header &child_header) {
  // The child's own blocks need none of its parents to be read.
  HandleOwner child(diskimage_open(args.child.c_str(), 0, nullptr));
  if (!child) exit_open_failure(open_failure_text(args.child, args.child, false, diskimage_last_error()));
  ImageChain target;
  std::string error;
  if (target.open(args.parents.front(), farther_than_nearest(args.parents), true,
                  DISKIMAGE_CHAIN_STRICT, error) != DISKIMAGE_ERR_NONE)
    exit_open_failure(error);
  const diskimage_header &ph = target.header();
  const uint64_t reach = std::min(uint64_t{ph.total_blocks} * ph.block_size,
                                  uint64_t{child_header.total_blocks} * child_header.block_size);
  const uint32_t bs = child_header.block_size;
  std::vector<uint8_t> block(uint64_t{bs} * DISKIMAGE_SECTOR_SIZE);
  ProgressBar bar("commit", uint64_t{child_header.total_blocks} * block.size());
  uint32_t copied = 0;
  for (uint32_t b = 0; b < child_header.total_blocks; ++b) {
    uint64_t offset = 0;
    uint32_t length = 0;
    diskimage_get_block_entry(child.get(), b, &offset, &length);
    if (offset == 0 && length == 0) continue;
    if (diskimage_read(child.get(), b * bs, bs, block.data()) != bs)
      fail(format_error("cannot read", args.child, diskimage_last_error()) + " at block " + std::to_string(b),
           exit_failed);
    const uint64_t first = uint64_t{b} * bs;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(bs, reach - std::min(reach, first)));
    if (count != 0 && diskimage_write(target.image(), static_cast<uint32_t>(first), count, block.data()) != count)
      fail(format_error("cannot write", args.parents.front(), diskimage_last_error()) + " at sector " +
               std::to_string(first),
           exit_failed);
    ++copied;
    bar.update((uint64_t{b} + 1) * block.size());
  }
  bar.finish();
  return copied;
}

// The empty overlay that replaces CHILD.
diskimage_header empty_overlay(const diskimage_header &child, const uint8_t parent_md5[16]) {
  diskimage_header t{};
  t.flags = child.flags & ~DISKIMAGE_FLAG_MODIFIED;
  t.compression = child.compression;
  t.block_size = child.block_size;
  t.cylinders = child.cylinders;
  t.heads = child.heads;
  t.sectors = child.sectors;
  std::copy(parent_md5, parent_md5 + 16, t.parent_md5);
  return t;
}

// Step 2: the parent's new digest, and CHILD replaced by an empty overlay
// linked to it.
void replace_child(const CommitArgs &args, const diskimage_header &child_header, uint8_t parent_md5[16]) {
  ImageChain parent;
  std::string error;
  if (!open_complete_chain(parent, args.parents.front(), farther_than_nearest(args.parents), error))
    exit_open_failure(error);
  if (!digest_of_data(parent.image(), args.parents.front(), "commit: digest", parent_md5, error))
    fail(error, exit_failed);

  // Created against P's stored md5, so that it opens on P to be digested,
  // then relinked to the new one.
  const diskimage_header templ = empty_overlay(child_header, parent.header().md5);
  AtomicOutput out(args.child);
  if (!out.create()) {
    if (out.in_use()) fail("cannot replace " + args.child + ": " + in_use_text(args.child), exit_in_use);
    fail(format_system_error("cannot create a file beside", args.child, errno), exit_failed);
  }
  out.close_descriptor();
  const diskimage_error rc = diskimage_create(out.name().c_str(), &templ);
  if (rc != DISKIMAGE_ERR_NONE) fail(format_error("cannot create", args.child, rc), exit_failed);
  // The digest covers the disk's sectors from 0 to the end of the last
  // block: when the overlay's blocks end where P's do, it is P's digest.
  uint8_t md5[16];
  const diskimage_header &ph = parent.header();
  if (uint64_t{templ.block_size} * child_header.total_blocks == uint64_t{ph.block_size} * ph.total_blocks) {
    std::copy(parent_md5, parent_md5 + 16, md5);
  } else {
    HandleOwner overlay(diskimage_open(out.name().c_str(), 0, parent.image()));
    if (!overlay) fail(format_error("cannot open", args.child, diskimage_last_error()), exit_failed);
    if (!digest_of_data(overlay.get(), args.child, "commit: digest", md5, error)) fail(error, exit_failed);
  }
  parent.close();
  int status = exit_failed;
  if (!edit_header(out.name(), diskimage_header_update{0, 0, md5, parent_md5}, status))
    exit_with(exit_failed);
  if (!out.commit()) fail(format_system_error("cannot rename the emptied image to", args.child, errno), exit_failed);
}

void run_commit(const CommitArgs &args) {
  refuse_url_output(args.child);
  if (!args.parents.empty())
    refuse_url_output(args.parents.front(),
                      "; commit into a local copy of it: fetch the image to a file and name that file");
  if (output_is_an_input(args.child, args.parents)) exit_with(exit_failed);
  // CHILD is replaced at the end: refuse now, before P is written, when
  // another process has it open.
  if (file_in_use(args.child))
    fail("cannot open " + args.child + ": " + in_use_text(args.child), exit_in_use);
  install_standard_files();
  const diskimage_header child = check_commit(args);
  const uint32_t copied = copy_blocks(args, child);
  uint8_t parent_md5[16];
  replace_child(args, child, parent_md5);
  int status = exit_failed;
  if (!edit_header(args.parents.front(),
                   diskimage_header_update{0, DISKIMAGE_FLAG_MODIFIED, parent_md5, nullptr}, status)) {
    print_message("the commit is incomplete: run dsktool reseal " + args.parents.front() +
                  " with its parents to finish it");
    exit_with(exit_failed);
  }
  if (args.json) {
    const nlohmann::json report = {{"child", args.child},
                                   {"parent", args.parents.front()},
                                   {"blocks", copied},
                                   {"md5", digest_hex(parent_md5)}};
    std::printf("%s\n", report.dump(2).c_str());
  } else if (!global_options().quiet) {
    std::printf("committed %u blocks of %s into %s (md5 %s); %s is now empty\n", copied, args.child.c_str(),
                args.parents.front().c_str(), digest_hex(parent_md5).c_str(), args.child.c_str());
  }
}

}  // namespace

void register_commit_command(CLI::App &app) {
  auto args = std::make_shared<CommitArgs>();
  CLI::App *cmd = app.add_subcommand(
      "commit", "write a difference image's blocks into its writable parent, reseal the parent and empty the child");
  cmd->add_option("CHILD", args->child, "difference image to commit")->required();
  add_parent_option(cmd, args->parents)
      ->required()
      ->description("the parent of CHILD, the image written (it must be writable), then its parents; repeat "
                    "from the nearest to the farthest");
  cmd->add_flag("--json", args->json, "print the result as JSON (default: text)");
  cmd->callback([args] { run_commit(*args); });
}

}  // namespace dsktool
