// dsktool info IMAGE [--parent P]... [--json]: what an image holds and how.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "image_chain.h"
#include "force_share_option.h"
#include "commands.h"
#include "error_text.h"
#include "open_failure.h"
#include "image_stats.h"
#include "exit_status.h"
#include "subcommand.h"

namespace dsktool {

namespace {

// Opens an image with the parents given and reports its header, block statistics and chain, either
// as text or as one JSON object. The registration function binds the command line to the argument
// struct, and its callback later starts the run, which opens the chain, checks for truncation and
// hands the open chain to one of two printers. Both printers collect their own statistics and
// share the small helpers for the compression word, the ratio and the parent digest, so the two
// forms agree on those values. The chain must stay open until printing ends, because headers and
// names are read from it throughout.
struct InfoArgs {
  std::string image;
  std::vector<std::string> parents;
  bool json = false;
};

// A value outside the two known codes yields a word instead of an error, so the rest of the header
// can still be shown.
std::string_view compression_word(uint32_t compression) {
  switch (compression) {
    case DISKIMAGE_COMPRESSION_NONE: return "none";
    case DISKIMAGE_COMPRESSION_ZLIB: return "zlib";
    default: return "unknown";
  }
}

// The result is a fraction: 250 bytes up to the end of data for 1000 raw bytes give 0.25, which
// the JSON carries as is and the text shows as 25.00%. A raw size of zero gives 0 instead of a
// division by zero.
double ratio_of(const ImageStats &s) {
  return s.raw_bytes == 0 ? 0.0 : static_cast<double>(s.end_of_data) / static_cast<double>(s.raw_bytes);
}

// Null needs both a clear has-parent flag and a zero digest. A digest left without the flag is
// still shown, and so is a zero digest when the flag is set.
nlohmann::json parent_digest_json(const diskimage_header &h) {
  if ((h.flags & DISKIMAGE_FLAG_HAS_PARENT) == 0 && digest_is_zero(h.parent_md5)) return nullptr;
  return digest_hex(h.parent_md5);
}

// Entries follow the chain's order, starting with the image itself, so the array index is the
// depth. The last entry's link text can tell that a parent was not given.
nlohmann::json chain_json(const ImageChain &chain) {
  nlohmann::json links = nlohmann::json::array();
  for (std::size_t i = 0; i < chain.members().size(); ++i) {
    const ImageChain::Member &m = chain.members()[i];
    const diskimage_header &h = *diskimage_get_header(m.handle);
    links.push_back({{"name", m.name},
                     {"md5", digest_hex(h.md5)},
                     {"parent_md5", parent_digest_json(h)},
                     {"has_parent", (h.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0},
                     {"link", diskimage_link_text(chain.link(i))}});
  }
  return links;
}

// A warning when IMAGE's block map points past the end of its file (a
// truncated copy, a cut transfer): info still describes the header and
// map, and check lists the blocks.  Empty when the file holds every block.
std::string truncation_warning(const std::string &image, const ImageStats &s) {
  struct stat st {};
  // A failed stat or anything but a regular file gives no warning, since st_size is a dependable
  // file length only for regular files.
  if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto size = static_cast<uint64_t>(st.st_size);
  // Equal sizes are fine: data ending at byte 4096 fits a 4096-byte file, while data ending at
  // 5000 does not.
  if (s.end_of_data <= size) return {};
  return image + "'s block map points past the end of the file (stored blocks reach byte " +
         std::to_string(s.end_of_data) + ", the file holds " + std::to_string(size) +
         " bytes): it is truncated; dsktool check " + image + " lists the blocks";
}

nlohmann::json info_json(const ImageChain &chain, const std::string &warning) {
  const diskimage_header &h = chain.header();
  const ImageStats s = gather_stats(chain.image());
  // The array is present even when there is nothing to report, so a script can loop over it
  // without testing for the key.
  nlohmann::json warnings = nlohmann::json::array();
  if (!warning.empty()) warnings.push_back(warning);
  // The library builds an object from this list only while each entry is a pair with a string key;
  // one odd entry would turn the whole result into an array. Scripts rely on the key names.
  return {
      {"image", chain.members()[0].name},
      {"version", h.version},
      {"header_length", h.length},
      {"geometry", {{"cylinders", h.cylinders}, {"heads", h.heads}, {"sectors", h.sectors}}},
      {"total_sectors", geometry_sectors(h)},
      {"raw_bytes", s.raw_bytes},
      {"block_size", h.block_size},
      {"block_bytes", static_cast<uint64_t>(h.block_size) * DISKIMAGE_SECTOR_SIZE},
      {"compression", compression_word(h.compression)},
      {"flags",
       {{"value", h.flags},
        {"has_parent", (h.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0},
        {"writable", (h.flags & DISKIMAGE_FLAG_WRITABLE) != 0},
        {"modified", (h.flags & DISKIMAGE_FLAG_MODIFIED) != 0}}},
      {"total_blocks", h.total_blocks},
      {"blocks",
       {{"present", s.present}, {"absent", s.absent}, {"raw", s.raw}, {"compressed", s.compressed}}},
      {"stored_bytes", s.stored_bytes},
      {"dead_bytes", s.dead_bytes},
      {"end_of_data", s.end_of_data},
      {"ratio", ratio_of(s)},
      {"md5", digest_hex(h.md5)},
      {"parent_md5", parent_digest_json(h)},
      {"chain", chain_json(chain)},
      {"warnings", warnings},
  };
}

void print_text(const ImageChain &chain) {
  const diskimage_header &h = chain.header();
  const ImageStats s = gather_stats(chain.image());
  // Widened before multiplying, so the product is computed in 64 bits.
  const uint64_t block_bytes = static_cast<uint64_t>(h.block_size) * DISKIMAGE_SECTOR_SIZE;
  std::printf("image:          %s\n", chain.members()[0].name.c_str());
  std::printf("format version: %u\n", h.version);
  // The casts match %llu, because uint64_t is a different type on some platforms.
  std::printf("geometry:       %u cylinders x %u heads x %u sectors (%llu sectors, %llu bytes)\n",
              h.cylinders, h.heads, h.sectors, static_cast<unsigned long long>(geometry_sectors(h)),
              static_cast<unsigned long long>(s.raw_bytes));
  std::printf("block size:     %u sectors (%llu bytes)\n", h.block_size,
              static_cast<unsigned long long>(block_bytes));
  // A string_view need not end in a null byte, so it is copied into a string for %s; the temporary
  // lives until printf returns.
  std::printf("compression:    %s\n", std::string(compression_word(h.compression)).c_str());
  std::printf("flags:          0x%x (has parent: %s, writable: %s%s%s)\n", h.flags,
              (h.flags & DISKIMAGE_FLAG_HAS_PARENT) ? "yes" : "no",
              (h.flags & DISKIMAGE_FLAG_WRITABLE) ? "yes" : "no",
              (h.flags & DISKIMAGE_FLAG_MODIFIED) ? ", modified since packing" : "",
              (h.flags & DISKIMAGE_FLAG_JOURNAL) ? ", write-ahead journal" : "");
  std::printf("total blocks:   %u\n", h.total_blocks);
  std::printf("blocks present: %u (raw %u, compressed %u)\n", s.present, s.raw, s.compressed);
  std::printf("blocks absent:  %u\n", s.absent);
  std::printf("stored bytes:   %llu\n", static_cast<unsigned long long>(s.stored_bytes));
  std::printf("dead bytes:     %llu\n", static_cast<unsigned long long>(s.dead_bytes));
  std::printf("end of data:    %llu\n", static_cast<unsigned long long>(s.end_of_data));
  std::printf("ratio:          %.2f%% of the raw size\n", ratio_of(s) * 100.0);
  std::printf("md5:            %s\n", digest_hex(h.md5).c_str());
  const nlohmann::json parent = parent_digest_json(h);
  std::printf("parent md5:     %s\n", parent.is_null() ? "none" : parent.get<std::string>().c_str());
  // A stand-alone image gets no chain section. One that has the parent flag but was opened alone
  // still gets a single line, whose link text tells about its parent.
  if (chain.members().size() > 1 || (h.flags & DISKIMAGE_FLAG_HAS_PARENT)) {
    std::printf("chain:\n");
    for (std::size_t i = 0; i < chain.members().size(); ++i) {
      const ImageChain::Member &m = chain.members()[i];
      const diskimage_header &mh = *diskimage_get_header(m.handle);
      std::printf("  %zu %s md5 %s parent link: %s\n", i, m.name.c_str(), digest_hex(mh.md5).c_str(),
                  diskimage_link_text(chain.link(i)));
    }
  }
}

void run_info(const InfoArgs &args) {
  install_standard_files();
  ImageChain chain;
  std::string error;
  // Opened without write access, and in report mode where the map and rebase commands use strict
  // mode. The code below uses the chain unconditionally, so exit_open_failure must not return.
  if (chain.open(args.image, args.parents, false, DISKIMAGE_CHAIN_REPORT, error) !=
      DISKIMAGE_ERR_NONE)
    exit_open_failure(error);
  const std::string warning = truncation_warning(args.image, gather_stats(chain.image()));
  // Printed for both output forms; with --json the same text also goes into the warnings array.
  if (!warning.empty()) print_warning(warning);
  if (args.json)
    std::cout << info_json(chain, warning).dump(2) << "\n";
  else
    print_text(chain);
  // JSON goes through cout and text through printf. With the default stream synchronisation both
  // end up in stdout's buffer, so this one flush covers either.
  std::fflush(stdout);
}

}  // namespace

void register_info_command(CLI::App &app) {
  // The options keep references to these fields and parsing fills them after this function has
  // returned, so the struct lives on the heap and the callback's copy of the pointer keeps it
  // alive.
  auto args = std::make_shared<InfoArgs>();
  CLI::App *cmd = app.add_subcommand("info", "show an image's geometry, blocks, sizes, digests and chain");
  cmd->add_option("IMAGE", args->image, "image file")->required();
  add_parent_option(cmd, args->parents);
  add_force_share_option(cmd);
  cmd->add_flag("--json", args->json, "print one JSON object (a stable schema for scripts) (default: text)");
  cmd->callback([args] { run_info(*args); });
}

}  // namespace dsktool
