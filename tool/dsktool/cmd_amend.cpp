// dsktool amend IMAGE --writable | --read-only: sets or clears the header's
// writable flag in place (see diskimage_update_header()); nothing else of
// the file changes.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "exit_status.h"
#include "header_edit.h"
#include "image_chain.h"
#include "subcommand.h"
#include "remote_names.h"

namespace dsktool {

namespace {

// Turns the command line into a single header update: the options fill a shared argument record,
// the parser's callback checks that a choice was made, and run_amend() passes one flag to set or
// clear to edit_header(), then prints the outcome.
struct AmendArgs {
  std::string image;
  bool writable = false;
  bool read_only = false;
  bool json = false;
};

void run_amend(const AmendArgs &args) {
  refuse_url_output(args.image);
  install_standard_files();
  diskimage_header_update update{};
  // read_only is not consulted: the parser lets through just one of the two flags, so not writable
  // is taken as read-only.
  if (args.writable)
    update.set_flags = DISKIMAGE_FLAG_WRITABLE;
  else
    update.clear_flags = DISKIMAGE_FLAG_WRITABLE;
  int status = exit_failed;
  if (!edit_header(args.image, update, status)) exit_with(status);
  // --quiet silences the text line but not requested JSON.
  if (args.json)
    std::printf("%s\n", nlohmann::json{{"image", args.image}, {"writable", args.writable}}.dump(2).c_str());
  else if (!global_options().quiet)
    std::printf("%s: %s\n", args.image.c_str(), args.writable ? "writable" : "read-only");
}

}  // namespace

void register_amend_command(CLI::App &app) {
  // The callback runs after this function returns, so it shares ownership of the record the
  // options write into.
  auto args = std::make_shared<AmendArgs>();
  CLI::App *cmd = app.add_subcommand("amend", "change an image's writable flag in place");
  cmd->add_option("IMAGE", args->image, "image file to change")->required();
  CLI::Option *writable =
      cmd->add_flag("--writable", args->writable, "allow the image to be opened for writing; exactly one of --writable and --read-only is "
                    "required");
  CLI::Option *read_only =
      cmd->add_flag("--read-only", args->read_only, "refuse opening the image for writing; exactly one of --writable and --read-only is "
                    "required");
  cmd->add_flag("--json", args->json, "print the result as JSON (default: text)");
  writable->excludes(read_only);
  read_only->excludes(writable);
  cmd->callback([args, writable, read_only] {
    // excludes() rejects both flags together, but not neither; without this test, a bare "amend
    // IMAGE" would clear the writable flag.
    if (writable->count() + read_only->count() == 0)
      throw CLI::RequiredError("--writable or --read-only");
    run_amend(*args);
  });
}

}  // namespace dsktool
