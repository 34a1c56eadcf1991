// dsktool reseal IMAGE [--parent P]... [--json]: makes the header's md5
// describe the data the image reads now and clears the modified flag
// (DISKIMAGE_FLAG_MODIFIED).
//
// The digest is computed as verify computes it: every block read through
// the chain, which must be complete, each a full block, in order.  The md5
// is stored before the flag is cleared, so an interrupted reseal leaves the
// image marked modified.  IMAGE's own link to its parent is not changed: a
// parent resealed after changes no longer matches its children's parent
// digest; `rebase --unsafe` relinks them.
//
// Output: "IMAGE: md5 HEX (was HEX)", or with --json one object
//   {"image": NAME, "md5": HEX, "previous_md5": HEX, "was_modified": BOOL}
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_chain.h"
#include "commands.h"
#include "error_text.h"
#include "exit_status.h"
#include "header_edit.h"
#include "image_digest.h"
#include "image_stats.h"
#include "open_failure.h"
#include "subcommand.h"
#include "remote_names.h"

namespace dsktool {

namespace {

struct ResealArgs {
  std::string image;
  std::vector<std::string> parents;
  bool json = false;
};

void run_reseal(const ResealArgs &args) {
  refuse_url_output(args.image);
  install_standard_files();
  ImageChain chain;
  std::string error;
  if (!open_complete_chain(chain, args.image, args.parents, error)) exit_open_failure(error);
  const diskimage_header before = chain.header();
  uint8_t md5[16];
  if (!digest_of_data(chain.image(), args.image, "reseal", md5, error)) {
    print_message(error);
    exit_with(exit_failed);
  }
  chain.close();  // the header is rewritten under no open handle

  int status = exit_failed;
  if (!edit_header(args.image, diskimage_header_update{0, DISKIMAGE_FLAG_MODIFIED, md5, nullptr}, status))
    exit_with(status);

  const bool was_modified = (before.flags & DISKIMAGE_FLAG_MODIFIED) != 0;
  if (args.json) {
    const nlohmann::json out = {{"image", args.image},
                                {"md5", digest_hex(md5)},
                                {"previous_md5", digest_hex(before.md5)},
                                {"was_modified", was_modified}};
    std::cout << out.dump(2) << "\n";
  } else if (!global_options().quiet) {
    std::printf("%s: md5 %s (was %s)\n", args.image.c_str(), digest_hex(md5).c_str(),
                digest_hex(before.md5).c_str());
  }
}

}  // namespace

void register_reseal_command(CLI::App &app) {
  auto args = std::make_shared<ResealArgs>();
  CLI::App *cmd = app.add_subcommand(
      "reseal", "store the md5 of the data IMAGE reads now and clear its modified flag");
  cmd->add_option("IMAGE", args->image, "image file to reseal")->required();
  add_parent_option(cmd, args->parents);
  cmd->add_flag("--json", args->json, "print one JSON object (default: text)");
  cmd->callback([args] { run_reseal(*args); });
}

}  // namespace dsktool
