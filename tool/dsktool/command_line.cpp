#include "command_line.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>

#include "commands.h"
#include "error_text.h"
#include "exit_status.h"
#include "remote_names.h"
#include "remote_options.h"
#include "serve/serve_commands.h"
#include "subcommand.h"

#ifndef DSKTOOL_VERSION
#define DSKTOOL_VERSION "unknown"
#endif

namespace {

const char *const quiet_help =
    "no progress bar and no informational messages; refusals, warnings and failures are still "
    "reported (default: off)";

const char *const exit_status_footer =
    "Exit status (every subcommand): 0 success (verify: intact, compare: the same, check: "
    "clean); 1 failure (verify: damaged, compare: they differ, an image in use); 2 usage error "
    "(check: damaged); 3 verify: modified since packing, check: clean with dead bytes; 4 an "
    "input cannot be opened; 5 check: incomplete.";

std::string subcommand_list(CLI::App &app) {
  std::string names;
  for (const CLI::App *sub : app.get_subcommands({})) {
    if (!names.empty()) names += ", ";
    names += sub->get_name();
  }
  return names;
}

// Edits needed to turn `a` into `b` (insertions, deletions, changes).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The name a mistyped `word` most likely meant: the one it begins (when
// only one), or the nearest within two edits; empty when none is near
// enough.
std::string nearest_name(const std::vector<std::string> &names, std::string_view word) {
  std::string best;
  std::size_t best_distance = 3;
  std::size_t prefixed = 0;
  std::string prefix_of;
  for (const std::string &name : names) {
    if (word.size() >= 2 && name.rfind(word, 0) == 0) {
      ++prefixed;
      prefix_of = name;
    }
    const std::size_t d = edit_distance(word, name);
    if (d < best_distance && d < word.size()) {
      best_distance = d;
      best = name;
    }
  }
  if (!best.empty()) return best;
  return prefixed == 1 ? prefix_of : std::string();
}

std::string nearest_subcommand(CLI::App &app, std::string_view word) {
  std::vector<std::string> names;
  for (const CLI::App *sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return nearest_name(names, word);
}

// For a command line with an option nobody knows: the first `--word` that
// names no option of the subcommand run (nor a global one), and the option
// it most likely meant; both empty when there is none, or no near option.
std::pair<std::string, std::string> mistyped_option(CLI::App &app, int argc, char **argv) {
  const std::vector<CLI::App *> chosen = app.get_subcommands();
  if (chosen.empty()) return {};
  const CLI::App *sub = chosen.front();
  std::vector<std::string> names;
  for (const CLI::Option *option : sub->get_options())
    for (const std::string &name : option->get_lnames()) names.push_back("--" + name);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 3 || arg.substr(0, 2) != "--") continue;
    const std::string word(arg.substr(0, arg.find('=')));
    if (std::find(names.begin(), names.end(), word) != names.end()) continue;
    const std::string nearest = nearest_name(names, word);
    if (!nearest.empty()) return {word, nearest};
  }
  return {};
}

// "dsktool: " before CLI11's message, as before every other message; a
// usage error may quote an argument, so URLs in it are shown as every
// message shows them.
std::string failure_message(const CLI::App *app, const CLI::Error &e) {
  return "dsktool: " + dsktool::hide_url_secrets(CLI::FailureMessage::simple(app, e));
}

// The first word of the command line that is not a global option, when it
// names no subcommand: CLI11 would report it as a missing subcommand.
const char *unknown_subcommand(CLI::App &app, int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    if (word[0] == '-') {
      if (std::strcmp(word, "--") == 0) return nullptr;
      if (dsktool::remote_option_takes_value(word)) ++i;  // its value is no subcommand
      continue;  // a global option; CLI11 judges it
    }
    try {
      app.get_subcommand(word);
      return nullptr;
    } catch (const CLI::OptionNotFound &) {
      return word;
    }
  }
  return nullptr;
}

}  // namespace

namespace dsktool {

void build_command_line(CLI::App &app) {
  app.description("dsktool: inspect, verify, extract, pack, flatten, check, serve and mount disk images");
  app.name("dsktool");
  app.set_version_flag("--version", "dsktool " DSKTOOL_VERSION, "print the version and exit");
  app.failure_message(failure_message);
  app.set_help_flag("-h,--help", "print this help and exit");
  app.add_flag("-q,--quiet", global_options().quiet, quiet_help);
  add_remote_options(&app);
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.footer(exit_status_footer);

  register_info_command(app);
  register_verify_command(app);
  register_extract_command(app);
  register_pack_command(app);
  register_flatten_command(app);
  register_check_command(app);
  register_create_command(app);
  register_amend_command(app);
  register_reseal_command(app);
  register_compare_command(app);
  register_map_command(app);
  register_commit_command(app);
  register_rebase_command(app);
  register_serve_commands(app);
  // -q and the options for images named by URL are accepted before or
  // after the subcommand's name; every subcommand's help shows them.
  for (CLI::App *sub : app.get_subcommands({})) {
    sub->add_flag("-q,--quiet", global_options().quiet, quiet_help);
    add_remote_options(sub);
  }
}

int run_command_line(int argc, char **argv) {
  CLI::App app;
  build_command_line(app);
  if (const char *word = unknown_subcommand(app, argc, argv)) {
    const std::string nearest = nearest_subcommand(app, word);
    print_message(std::string("unknown subcommand \"") + word + "\"; " +
                  (nearest.empty() ? "the" : "did you mean " + nearest + "? The") +
                  " subcommands are: " + subcommand_list(app));
    return exit_usage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError &e) {
    return e.get_exit_code();  // a subcommand's own status; it printed its messages
  } catch (const CLI::ExtrasError &e) {
    const auto [word, nearest] = mistyped_option(app, argc, argv);
    if (word.empty()) {
      app.exit(e);
    } else {
      print_message("unknown option \"" + word + "\"; did you mean " + nearest + "?");
    }
    return exit_usage;
  } catch (const CLI::ParseError &e) {
    const int status = app.exit(e);  // prints help, version or the parse error
    return status == 0 ? exit_ok : exit_usage;
  } catch (const std::exception &e) {
    print_message(e.what());
    return exit_failed;
  }
  return exit_ok;
}

}  // namespace dsktool
