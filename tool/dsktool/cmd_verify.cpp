// dsktool verify IMAGE [--parent P]... [--json]: proves that an image and
// its chain hold the data their digests describe.
//
// Output on standard output, one line per finding, then one verdict line:
//   link NAME -> PARENT: ok
//   link NAME -> PARENT: mismatch (NAME expects HEX, PARENT has HEX)
//   link NAME -> (none): not given (NAME expects HEX)
//   image NAME: ok (md5 HEX)
//   image NAME: ok, absent tail: blocks K to N-1 absent, digest covers blocks 0 to K-1 (md5 HEX)
//   image NAME: ok, absent tail: blocks 0 to N-1 absent, digest covers no block (md5 HEX)
//   image NAME: modified since packing (flag 0x4): stored md5 HEX, data now HEX
//   image NAME: digest mismatch (stored HEX, computed HEX)
//   image NAME: block B cannot be read: REASON (code C)
//   verdict: intact                                   exit 0
//   verdict: damaged: ...                             exit 1
//   verdict: modified since packing: ...              exit 3
//   verdict: cannot read: ...                         exit 4
// An image carrying the modified flag (written since its digest was made)
// is not called damaged for a digest that no longer matches; everything
// else (links, every block readable) is still checked.  A parent carrying
// it draws a warning: its children may read data that changed under them.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_chain.h"
#include "commands.h"
#include "common/file_lock.h"
#include "data_digest.h"
#include "error_text.h"
#include "exit_status.h"
#include "force_share_option.h"
#include "image_stats.h"
#include "progress_bar.h"
#include "remote_names.h"
#include "subcommand.h"
#include "threads_option.h"

namespace dsktool {

namespace {

struct VerifyArgs {
  std::string image;
  std::vector<std::string> parents;
  unsigned threads = 0;
  bool json = false;
};

// What verify found about one image of the chain.
struct MemberReport {
  std::string name;
  diskimage_link_state link = DISKIMAGE_LINK_NONE;
  std::string parent_name;  // for ok and mismatch links
  std::string expects, parent_has;
  bool read = false;      // false: not read (its parent was not given)
  bool modified = false;  // the header carries DISKIMAGE_FLAG_MODIFIED
  bool holds_nothing = false;  // no block stored in the file (as created)
  DigestCheck check;
  uint32_t total_blocks = 0;
  std::string md5;
};

struct VerifyReport {
  std::vector<MemberReport> members;
  std::vector<std::string> warnings;
  std::string verdict;  // "intact", "damaged", "modified", "cannot read"
  std::string reason;   // after the verdict word; empty for intact
  int status = exit_ok;
};

bool data_holds(const DigestCheck &c) {
  return c.outcome == DigestCheck::Outcome::match || c.outcome == DigestCheck::Outcome::match_tail;
}

uint64_t chain_bytes(const ImageChain &chain) {
  uint64_t total = 0;
  for (const auto &m : chain.members()) {
    const diskimage_header *h = diskimage_get_header(m.handle);
    total += uint64_t{h->total_blocks} * h->block_size * DISKIMAGE_SECTOR_SIZE;
  }
  return total;
}

MemberReport inspect_member(const ImageChain &chain, std::size_t level, ProgressBar &bar, uint64_t &done_before,
                            unsigned threads) {
  const auto &members = chain.members();
  const ImageChain::Member &m = members[level];
  const diskimage_header &h = *diskimage_get_header(m.handle);
  MemberReport r;
  r.name = m.name;
  r.link = chain.link(level);
  r.expects = digest_hex(h.parent_md5);
  if (level + 1 < members.size()) {
    r.parent_name = members[level + 1].name;
    r.parent_has = digest_hex(diskimage_get_header(members[level + 1].handle)->md5);
  }
  r.modified = (h.flags & DISKIMAGE_FLAG_MODIFIED) != 0;
  r.holds_nothing = true;
  for (uint32_t b = 0; b < h.total_blocks && r.holds_nothing; ++b) {
    uint64_t offset = 0;
    uint32_t length = 0;
    diskimage_get_block_entry(m.handle, b, &offset, &length);
    r.holds_nothing = length == 0;
  }
  r.total_blocks = h.total_blocks;
  r.md5 = digest_hex(h.md5);
  if (r.link == DISKIMAGE_LINK_NOT_GIVEN) return r;  // its absent blocks cannot be read at all
  const uint64_t block_bytes = uint64_t{h.block_size} * DISKIMAGE_SECTOR_SIZE;
  r.check = check_digest(m.handle, [&](uint32_t b) { bar.update(done_before + b * block_bytes); }, threads);
  r.read = true;
  done_before += h.total_blocks * block_bytes;
  return r;
}

// The verdict: a link at fault first, then a parent not given, then data
// at fault (the farthest image, whose damage explains its children's), then
// writes since packing.
void judge(VerifyReport &report) {
  std::string link_fault, missing_parent, data_fault, modified;
  bool created = false;  // the modified image holds no block: created, never written
  for (std::size_t level = 0; level < report.members.size(); ++level) {
    const MemberReport &r = report.members[level];
    if (r.link == DISKIMAGE_LINK_MISMATCH && link_fault.empty())
      link_fault = "parent link " + r.name + " -> " + r.parent_name + " does not match";
    if (r.link == DISKIMAGE_LINK_NOT_GIVEN) missing_parent = r.name;
    if (!r.read) continue;
    const bool unreadable = r.check.outcome == DigestCheck::Outcome::unreadable;
    if (r.modified && !unreadable) {
      if (modified.empty()) {
        modified = r.name;
        created = r.holds_nothing;
      }
      if (level > 0)
        report.warnings.push_back("parent " + r.name +
                                  " was written since its digest was made (flag 0x4): the images above it may "
                                  "read data that changed under them");
      continue;
    }
    if (data_holds(r.check)) continue;
    data_fault = (level == 0 ? r.name : "parent " + r.name) + "'s data does not match its stored digest";
    if (unreadable) data_fault += " (first unreadable block " + std::to_string(r.check.first_unreadable) + ")";
  }
  if (!link_fault.empty()) {
    report.verdict = "damaged", report.reason = link_fault, report.status = exit_damaged;
  } else if (!missing_parent.empty()) {
    report.verdict = "cannot read";
    report.reason = missing_parent + " is a difference image; give its parent with --parent";
    report.status = exit_cannot_open;
  } else if (!data_fault.empty()) {
    report.verdict = "damaged", report.reason = data_fault, report.status = exit_damaged;
  } else if (!modified.empty()) {
    report.verdict = "modified since packing";
    report.reason = created ? modified + " was created empty and has no digest yet (flag 0x4); dsktool reseal "
                                         "makes it"
                            : modified + " was written since its digest was made (flag 0x4)";
    report.status = exit_modified;
  } else {
    report.verdict = "intact", report.status = exit_ok;
  }
}

std::string link_line(const MemberReport &r) {
  switch (r.link) {
    case DISKIMAGE_LINK_NONE: return {};
    case DISKIMAGE_LINK_OK: return "link " + r.name + " -> " + r.parent_name + ": ok";
    case DISKIMAGE_LINK_MISMATCH:
      return "link " + r.name + " -> " + r.parent_name + ": mismatch (" + r.name + " expects " + r.expects + ", " +
             r.parent_name + " has " + r.parent_has + ")";
    case DISKIMAGE_LINK_NOT_GIVEN: return "link " + r.name + " -> (none): not given (" + r.name + " expects " + r.expects + ")";
  }
  return {};
}

std::string data_line(const MemberReport &r) {
  const DigestCheck &c = r.check;
  const uint32_t last = r.total_blocks == 0 ? 0 : r.total_blocks - 1;
  if (r.modified && c.outcome != DigestCheck::Outcome::unreadable)
    return "image " + r.name + ": modified since packing (flag 0x4): stored md5 " + r.md5 + ", data now " +
           digest_hex(c.computed);
  switch (c.outcome) {
    case DigestCheck::Outcome::match: return "image " + r.name + ": ok (md5 " + r.md5 + ")";
    case DigestCheck::Outcome::match_tail: {
      // Every block absent: the digest is that of no data at all.
      const std::string covers = c.covered_blocks == 0
                                     ? "digest covers no block"
                                     : "digest covers blocks 0 to " + std::to_string(c.covered_blocks - 1);
      return "image " + r.name + ": ok, absent tail: blocks " + std::to_string(c.covered_blocks) + " to " +
             std::to_string(last) + " absent, " + covers + " (md5 " + r.md5 + ")";
    }
    case DigestCheck::Outcome::mismatch:
      return "image " + r.name + ": digest mismatch (stored " + r.md5 + ", computed " + digest_hex(c.computed) + ")";
    case DigestCheck::Outcome::unreadable:
      return "image " + r.name + ": block " + std::to_string(c.first_unreadable) + " cannot be read: " +
             (c.read_detail.empty() ? std::string(error_reason(c.read_code)) : c.read_detail) + " (code " +
             std::to_string(c.read_code) + ")";
  }
  return {};
}

std::string state_word(const MemberReport &r) {
  if (!r.read) return "not read";
  if (r.modified && r.check.outcome != DigestCheck::Outcome::unreadable) return "modified";
  switch (r.check.outcome) {
    case DigestCheck::Outcome::match: return "ok";
    case DigestCheck::Outcome::match_tail: return "ok, absent tail";
    case DigestCheck::Outcome::mismatch: return "digest mismatch";
    case DigestCheck::Outcome::unreadable: return "unreadable";
  }
  return "not read";
}

void print_text(const VerifyReport &report) {
  clear_progress_line();
  for (const MemberReport &r : report.members) {
    if (const std::string line = link_line(r); !line.empty()) std::printf("%s\n", line.c_str());
    if (r.read) std::printf("%s\n", data_line(r).c_str());
  }
  std::fflush(stdout);
  for (const std::string &w : report.warnings) print_warning(w);
  if (report.reason.empty())
    std::printf("verdict: %s\n", report.verdict.c_str());
  else
    std::printf("verdict: %s: %s\n", report.verdict.c_str(), report.reason.c_str());
  std::fflush(stdout);
}

void print_json(const VerifyReport &report) {
  nlohmann::json images = nlohmann::json::array();
  for (const MemberReport &r : report.members) {
    nlohmann::json item = {{"name", r.name},
                           {"link", diskimage_link_text(r.link)},
                           {"parent", r.parent_name.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.parent_name)},
                           {"state", state_word(r)},
                           {"modified", r.modified},
                           {"md5", r.md5}};
    if (r.read) {
      item["computed_md5"] = digest_hex(r.check.computed);
      if (r.check.outcome == DigestCheck::Outcome::match_tail) item["covered_blocks"] = r.check.covered_blocks;
      if (r.check.outcome == DigestCheck::Outcome::unreadable) {
        item["first_unreadable"] = r.check.first_unreadable;
        item["read_code"] = r.check.read_code;
      }
    }
    images.push_back(item);
  }
  const nlohmann::json out = {{"image", report.members.empty() ? "" : report.members[0].name},
                              {"chain", images},
                              {"warnings", report.warnings},
                              {"verdict", report.verdict},
                              {"reason", report.reason},
                              {"status", report.status}};
  clear_progress_line();
  std::cout << out.dump(2) << "\n";
  std::cout.flush();
}

void run_verify(const VerifyArgs &args) {
  install_standard_files();
  ImageChain chain;
  std::string error;
  if (chain.open(args.image, args.parents, false, DISKIMAGE_CHAIN_REPORT, error) !=
      DISKIMAGE_ERR_NONE) {
    print_message(error);
    // An image in use has the status it has in every subcommand.
    const int status = last_open_in_use().empty() ? exit_cannot_open : exit_in_use;
    if (args.json) {
      std::cout << nlohmann::json{{"image", shown_name(args.image)},        {"chain", nlohmann::json::array()},
                                  {"warnings", nlohmann::json::array()}, {"verdict", "cannot read"},
                                  {"reason", error},             {"status", status}}
                       .dump(2)
                << "\n";
    } else {
      std::printf("verdict: cannot read: %s\n", error.c_str());
    }
    exit_with(status);
  }
  VerifyReport report;
  {
    ProgressBar bar("verify", chain_bytes(chain));
    uint64_t done_before = 0;
    for (std::size_t level = 0; level < chain.members().size(); ++level)
      report.members.push_back(inspect_member(chain, level, bar, done_before, args.threads));
  }
  judge(report);
  if (args.json)
    print_json(report);
  else
    print_text(report);
  exit_with(report.status);
}

}  // namespace

void register_verify_command(CLI::App &app) {
  auto args = std::make_shared<VerifyArgs>();
  CLI::App *cmd = app.add_subcommand(
      "verify", "read every block, recompute each image's digest and check every parent link "
                "(exit 0 intact, 1 damaged or an image in use, 3 modified since packing, 4 cannot open or "
                "parent not given)");
  cmd->add_option("IMAGE", args->image, "image file")->required();
  add_parent_option(cmd, args->parents);
  add_force_share_option(cmd);
  cmd->add_flag("--json", args->json, "print one JSON object instead of the lines (default: text)");
  add_threads_option(cmd, args->threads, "reading threads");
  cmd->callback([args] { run_verify(*args); });
}

}  // namespace dsktool
