// dsktool compare A B [--parent-a P]... [--parent-b P]... [--json]:
// compares the disks two inputs hold, sector by sector, whatever their
// block sizes.
//
// Each input is an image (with its chain, which must be complete) or a raw
// file (see disk_content.h): an image's disk is its geometry's sectors, a
// raw file's is its own length.  Disks of different lengths differ: when
// the shorter one is a prefix of the longer, the first difference is the
// first sector beyond the shorter one.
//
// Output: "A and B are the same (N bytes)", exit 0; or
//   "A and B differ: first difference at sector S (byte offset O)" and,
//   for different lengths, "A is N bytes, B is M bytes", exit 1.
// With --json one object:
//   {"same": BOOL, "first_difference": {"sector": S, "offset": O} or null,
//    "a": {"name": A, "bytes": N, "image": BOOL}, "b": {...}}
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "disk_content.h"
#include "error_text.h"
#include "exit_status.h"
#include "image_chain.h"
#include "open_failure.h"
#include "progress_bar.h"
#include "remote_names.h"
#include "subcommand.h"

namespace dsktool {

namespace {

struct CompareArgs {
  std::string a;
  std::string b;
  std::vector<std::string> parents_a;
  std::vector<std::string> parents_b;
  bool json = false;
};

constexpr uint64_t chunk_bytes = uint64_t{1} << 20;

// The first byte offset at which the two disks differ, or nothing.
std::optional<uint64_t> first_difference(DiskContent &a, DiskContent &b) {
  const uint64_t common = std::min(a.bytes(), b.bytes());
  std::vector<uint8_t> buf_a(chunk_bytes), buf_b(chunk_bytes);
  ProgressBar bar("compare", common);
  std::string error;
  for (uint64_t at = 0; at < common; at += chunk_bytes) {
    const uint64_t n = std::min(chunk_bytes, common - at);
    if (!a.read_next(buf_a.data(), n, error) || !b.read_next(buf_b.data(), n, error)) {
      bar.finish();
      print_message(error);
      exit_with(exit_failed);
    }
    if (std::memcmp(buf_a.data(), buf_b.data(), n) != 0) {
      const auto pair = std::mismatch(buf_a.begin(), buf_a.begin() + static_cast<std::ptrdiff_t>(n),
                                      buf_b.begin());
      return at + static_cast<uint64_t>(pair.first - buf_a.begin());
    }
    bar.update(at + n);
  }
  if (a.bytes() != b.bytes()) return common;
  return std::nullopt;
}

nlohmann::json input_json(const std::string &name, const DiskContent &d) {
  return {{"name", name}, {"bytes", d.bytes()}, {"image", d.is_image()}};
}

void run_compare(const CompareArgs &args) {
  install_standard_files();
  DiskContent a, b;
  std::string error;
  if (!a.open(args.a, args.parents_a, "--parent-a", error) || !b.open(args.b, args.parents_b, "--parent-b", error))
    exit_open_failure(error);
  const std::optional<uint64_t> diff = first_difference(a, b);
  const std::string name_a = shown_name(args.a);
  const std::string name_b = shown_name(args.b);
  const uint64_t sector = diff ? *diff / DISKIMAGE_SECTOR_SIZE : 0;
  if (args.json) {
    nlohmann::json out = {{"same", !diff},
                          {"first_difference", nullptr},
                          {"a", input_json(name_a, a)},
                          {"b", input_json(name_b, b)}};
    if (diff) out["first_difference"] = {{"sector", sector}, {"offset", sector * DISKIMAGE_SECTOR_SIZE}};
    std::cout << out.dump(2) << "\n";
  } else if (!diff) {
    std::printf("%s and %s are the same (%llu bytes)\n", name_a.c_str(), name_b.c_str(),
                static_cast<unsigned long long>(a.bytes()));
  } else {
    std::printf("%s and %s differ: first difference at sector %llu (byte offset %llu)\n",
                name_a.c_str(), name_b.c_str(), static_cast<unsigned long long>(sector),
                static_cast<unsigned long long>(sector * DISKIMAGE_SECTOR_SIZE));
    if (a.bytes() != b.bytes())
      std::printf("%s is %llu bytes, %s is %llu bytes\n", name_a.c_str(),
                  static_cast<unsigned long long>(a.bytes()), name_b.c_str(),
                  static_cast<unsigned long long>(b.bytes()));
  }
  std::fflush(stdout);
  exit_with(diff ? exit_differ : exit_ok);
}

CLI::Option *add_chain_option(CLI::App *cmd, const char *name, std::vector<std::string> &parents,
                              const char *which) {
  return cmd
      ->add_option(name, parents,
                   std::string("parent image of ") + which +
                       "; repeat from the nearest to the farthest (default: none)")
      ->take_all()
      ->allow_extra_args(false)
      ->type_size(1);
}

}  // namespace

void register_compare_command(CLI::App &app) {
  auto args = std::make_shared<CompareArgs>();
  CLI::App *cmd = app.add_subcommand(
      "compare", "compare the disks two images (with their chains) or raw files hold; exit 0 same, 1 differ");
  cmd->add_option("A", args->a, "first image or raw file")->required();
  cmd->add_option("B", args->b, "second image or raw file")->required();
  add_chain_option(cmd, "--parent-a", args->parents_a, "A");
  add_chain_option(cmd, "--parent-b", args->parents_b, "B");
  cmd->add_flag("--json", args->json, "print one JSON object (default: text)");
  cmd->callback([args] { run_compare(*args); });
}

}  // namespace dsktool
