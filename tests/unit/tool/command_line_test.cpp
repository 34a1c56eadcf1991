// dsktool's command line: which command lines are usage errors, caught
// before any subcommand runs, and the values of pack's --deflate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "deflate_option.h"
#include "diskimage/diskimage.h"

namespace {

// Parses `words` (after the program name) with a fresh app.  Every case
// here must fail in parsing, so no subcommand's action runs.
bool parse_fails(const std::vector<std::string> &words) {
  CLI::App app;
  dsktool::build_command_line(app);
  // CLI11's vector overload of parse takes the words last first, as it consumes them from the
  // back. For pack d.raw it must be given d.raw, pack; in natural order d.raw would be read as the
  // subcommand.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    // CallForHelp derives from ParseError, so this handler has to come first; otherwise a plain
    // --help would count as a usage error.
    app.parse(reversed);
  } catch (const CLI::CallForHelp &) {
    return false;
  } catch (const CLI::ParseError &) {
    return true;
  }
  return false;
}

TEST(CommandLine, UsageErrorsAreCaughtBeforeAnythingRuns) {
  // Only the failure is checked, not its reason, so a row should break one rule alone: with two
  // errors it would still pass after one of the checks was lost. The empty row is dsktool run with
  // no words. 4294967296 is 2^32, one more than 32 bits can hold.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"info"},
      {"pack", "d.raw"},
      {"pack", "d.raw", "d.img", "--geometry", "10,4"},
      {"pack", "d.raw", "d.img", "--geometry", "10,4,x"},
      {"pack", "d.raw", "d.img", "--block-size", "0"},
      {"pack", "d.raw", "d.img", "--block-size", "2048"},
      {"pack", "d.raw", "d.img", "--compression", "lz4"},
      {"pack", "d.raw", "d.img", "--offset", "4294967296"},
      {"pack", "d.raw", "d.img", "--offset", "-1"},
      {"pack", "d.raw", "d.img", "--deflate", "zlib:10"},
      {"pack", "d.raw", "d.img", "--deflate", "gzip"},
      {"pack", "d.raw", "d.img", "--parent", "/nonexistent/p.img"},
      {"pack", "d.raw", "d.img", "--bogus"},
      {"extract", "d.img"},
      {"create", "n.img", "--geometry", "10,4,16", "--size", "1M"},
      {"create", "n.img", "--size", "lots"},
      {"create", "n.img", "--block-size", "0"},
      {"serve", "d.img", "--listen", "127.0.0.1:0", "--unix", "s.sock"},
      {"serve", "d.img", "--threads", "257"},
      {"serve", "d.img", "--max-connections", "0"},
      {"serve", "d.img", "--handshake-timeout", "0"},
      {"mount", "d.img"},
  };
  for (const auto &words : cases) {
    std::string line;
    for (const std::string &w : words) line += " " + w;
    EXPECT_TRUE(parse_fails(words)) << "dsktool" << line;
  }
}

TEST(CommandLine, HelpNamesEverySubcommand) {
  CLI::App app;
  dsktool::build_command_line(app);
  const std::string help = app.help();
  // The newline, two spaces and trailing space tie the match to the start of a row in CLI11's
  // subcommand list, so a name that merely occurs inside a description does not count.
  for (const char *name : {"info", "verify", "extract", "pack", "flatten", "check", "create", "amend",
                           "reseal", "compare", "map", "commit", "rebase", "serve", "mount"})
    EXPECT_NE(help.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  EXPECT_FALSE(parse_fails({"--help"}));
}

TEST(DeflateOption, CodecsAndLevels) {
  struct Case {
    const char *text;
    bool ok;
    uint32_t codec;
    int32_t level;
  };
  // A bare codec name yields level 0, while an explicit zlib:0 is refused, so 0 can only mean that
  // no level was given. Signs, leading zeros, an empty level and upper case are refused too.
  const Case cases[] = {
      {"zlib", true, DISKIMAGE_DEFLATE_ZLIB, 0},
      {"zlib:1", true, DISKIMAGE_DEFLATE_ZLIB, 1},
      {"zlib:9", true, DISKIMAGE_DEFLATE_ZLIB, 9},
      {"libdeflate", true, DISKIMAGE_DEFLATE_LIBDEFLATE, 0},
      {"libdeflate:12", true, DISKIMAGE_DEFLATE_LIBDEFLATE, 12},
      {"zlib:0", false, 0, 0},
      {"zlib:10", false, 0, 0},
      {"libdeflate:13", false, 0, 0},
      {"zlib:", false, 0, 0},
      {"zlib:+5", false, 0, 0},
      {"zlib:005", false, 0, 0},
      {"ZLIB", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case &k : cases) {
    // 99 and -1 match no expected row, so a parse that succeeds without setting both outputs is
    // noticed.
    uint32_t codec = 99;
    int32_t level = -1;
    ASSERT_EQ(dsktool::parse_deflate(k.text, codec, level), k.ok) << k.text;
    if (k.ok) {
      EXPECT_EQ(codec, k.codec) << k.text;
      EXPECT_EQ(level, k.level) << k.text;
    }
  }
}

}  // namespace
