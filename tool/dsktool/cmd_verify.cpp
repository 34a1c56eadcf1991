// dsktool verify IMAGE [--parent P]...: proves that an image and its chain
// hold the data their digests describe.
//
// Output on standard output, one line per finding, then one verdict line:
//   image NAME: ok (md5 HEX)
//   image NAME: ok, absent tail: blocks K to N-1 absent, digest covers blocks 0 to K-1 (md5 HEX)
//   image NAME: digest mismatch (stored HEX, computed HEX)
//   image NAME: block B cannot be read: REASON (code C)
//   link NAME -> PARENT: ok
//   link NAME -> PARENT: mismatch (NAME expects HEX, PARENT has HEX)
//   link NAME -> (none): not given (NAME expects HEX)
//   verdict: intact                                   exit 0
//   verdict: damaged: ...                             exit 1
//   verdict: cannot read: ...                         exit 2
#include <cstdio>
#include <string>
#include <vector>

#include "chain_links.h"
#include "force_share_option.h"
#include "commands.h"
#include "data_digest.h"
#include "error_text.h"
#include "image_chain.h"
#include "image_stats.h"
#include "progress_bar.h"
#include "exit_status.h"
#include "subcommand.h"

namespace dsktool {

namespace {

struct VerifyArgs {
  std::string image;
  std::vector<std::string> parents;
  unsigned threads = 1;
};

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Prints the link line of member `level`; returns its state.
LinkState report_link(const ImageChain &chain, std::size_t level) {
  const auto &members = chain.members();
  const LinkState state = link_state(chain, level);
  const diskimage_header &h = *diskimage_get_header(members[level].handle);
  const std::string &name = members[level].name;
  switch (state) {
    case LinkState::none: break;
    case LinkState::ok: say("link " + name + " -> " + members[level + 1].name + ": ok"); break;
    case LinkState::mismatch: {
      const diskimage_header &p = *diskimage_get_header(members[level + 1].handle);
      say("link " + name + " -> " + members[level + 1].name + ": mismatch (" + name + " expects " +
          digest_hex(h.parent_md5) + ", " + members[level + 1].name + " has " + digest_hex(p.md5) + ")");
      break;
    }
    case LinkState::not_given:
      say("link " + name + " -> (none): not given (" + name + " expects " + digest_hex(h.parent_md5) + ")");
      break;
  }
  return state;
}

// Prints the data line of one image; true when its digest holds.
bool report_data(const std::string &name, const diskimage_header &h, const DigestCheck &c) {
  const uint32_t last = h.total_blocks == 0 ? 0 : h.total_blocks - 1;
  switch (c.outcome) {
    case DigestCheck::Outcome::match:
      say("image " + name + ": ok (md5 " + digest_hex(h.md5) + ")");
      return true;
    case DigestCheck::Outcome::match_tail:
      say("image " + name + ": ok, absent tail: blocks " + std::to_string(c.covered_blocks) + " to " +
          std::to_string(last) + " absent, digest covers blocks 0 to " +
          std::to_string(static_cast<int64_t>(c.covered_blocks) - 1) + " (md5 " + digest_hex(h.md5) + ")");
      return true;
    case DigestCheck::Outcome::mismatch:
      say("image " + name + ": digest mismatch (stored " + digest_hex(h.md5) + ", computed " +
          digest_hex(c.computed) + ")");
      return false;
    case DigestCheck::Outcome::unreadable:
      say("image " + name + ": block " + std::to_string(c.first_unreadable) + " cannot be read: " +
          std::string(error_reason(c.read_code)) + " (code " + std::to_string(c.read_code) + ")");
      return false;
  }
  return false;
}

uint64_t chain_blocks(const ImageChain &chain) {
  uint64_t total = 0;
  for (const auto &m : chain.members()) total += diskimage_get_header(m.handle)->total_blocks;
  return total;
}

int verify_chain(const ImageChain &chain, unsigned threads) {
  const auto &members = chain.members();
  ProgressBar bar("verify", chain_blocks(chain));
  uint64_t done_before = 0;
  std::string link_fault, missing_parent, data_fault;
  for (std::size_t level = 0; level < members.size(); ++level) {
    const ImageChain::Member &m = members[level];
    const diskimage_header &h = *diskimage_get_header(m.handle);
    const LinkState link = report_link(chain, level);
    if (link == LinkState::mismatch && link_fault.empty())
      link_fault = "parent link " + m.name + " -> " + members[level + 1].name + " does not match";
    if (link == LinkState::not_given) missing_parent = m.name;
    if (link == LinkState::not_given) continue;  // its absent blocks cannot be read at all
    const DigestCheck c = check_digest(m.handle, [&](uint32_t b) { bar.update(done_before + b); }, threads);
    done_before += h.total_blocks;
    // A parent's damage explains its children's: the farthest damaged
    // image is the one the verdict names.
    if (!report_data(m.name, h, c)) {
      if (level == 0)
        data_fault = m.name + "'s data does not match its stored digest";
      else
        data_fault = "parent " + m.name + "'s data does not match its stored digest";
      if (c.outcome == DigestCheck::Outcome::unreadable)
        data_fault += " (first unreadable block " + std::to_string(c.first_unreadable) + ")";
    }
  }
  bar.finish();
  if (!link_fault.empty()) {
    say("verdict: damaged: " + link_fault);
    return exit_damaged;
  }
  if (!missing_parent.empty()) {
    say("verdict: cannot read: " + missing_parent + " is a difference image; give its parent with --parent");
    return exit_cannot_open;
  }
  if (!data_fault.empty()) {
    say("verdict: damaged: " + data_fault);
    return exit_damaged;
  }
  say("verdict: intact");
  return exit_ok;
}

void run_verify(const VerifyArgs &args) {
  install_standard_files();
  ImageChain chain;
  std::string error;
  if (chain.open(args.image, args.parents, false, ImageChain::LinkPolicy::report, error) !=
      DISKIMAGE_ERR_NONE) {
    print_message(error);
    say("verdict: cannot read: " + error);
    exit_with(exit_cannot_open);
  }
  exit_with(verify_chain(chain, args.threads));
}

}  // namespace

void register_verify_command(CLI::App &app) {
  auto args = std::make_shared<VerifyArgs>();
  CLI::App *cmd = app.add_subcommand(
      "verify", "read every block, recompute each image's digest and check every parent link "
                "(exit 0 intact, 1 damaged, 2 cannot open or read)");
  cmd->add_option("IMAGE", args->image, "image file")->required();
  add_parent_option(cmd, args->parents);
  add_force_share_option(cmd);
  cmd->add_option("--threads", args->threads, "reading threads (0 = one per core; default 1)");
  cmd->callback([args] { run_verify(*args); });
}

}  // namespace dsktool
