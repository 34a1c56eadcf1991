// The reporter's texts: library codes and errno values in words, each with
// its number, naming the file.
#include <gtest/gtest.h>

#include <cerrno>

#include "error_text.h"

namespace {

TEST(ErrorText, FileReasonAndCode) {
  EXPECT_EQ(dsktool::format_error("cannot open", "p.img", DISKIMAGE_ERR_WRONG_PARENT),
            "cannot open p.img: the image's parent digest does not match (code 12)");
  // A code without a text of its own falls back to "unknown error" but still shows its number.
  EXPECT_EQ(dsktool::format_error("cannot read", "x", 99), "cannot read x: unknown error (code 99)");
  // The expected texts spell out Linux errno numbers, so ENOSPC has to be 28 here.
  EXPECT_EQ(dsktool::format_system_error("cannot write", "out.raw", ENOSPC),
            "cannot write out.raw: no space left on device (errno 28)");
  EXPECT_EQ(dsktool::format_system_error("cannot write", "o", EFBIG), "cannot write o: file too large (errno 27)");
}

TEST(ErrorText, WhyAnOpenFailed) {
  EXPECT_EQ(dsktool::open_errno_reason(ENOENT), "no such file (errno 2)");
  EXPECT_EQ(dsktool::open_errno_reason(EACCES), "permission denied (errno 13)");
  EXPECT_EQ(dsktool::open_errno_reason(EROFS), "read-only file system (errno 30)");
  // Unlike its neighbours, EISDIR gets a whole sentence and no errno number.
  EXPECT_EQ(dsktool::open_errno_reason(EISDIR), "it is a directory, not an image");
  EXPECT_EQ(dsktool::open_errno_reason(EMFILE), "too many open files (errno 24)");
  // The wording follows the number of holders: none gives "another process", one the singular,
  // more a comma-separated list. A holder with an empty name, like 9 below, is shown by its number
  // without parentheses.
  EXPECT_EQ(dsktool::in_use_reason({}), "the file is in use by another process");
  EXPECT_EQ(dsktool::in_use_reason({{4242, "dsktool"}}), "the file is in use by process 4242 (dsktool)");
  EXPECT_EQ(dsktool::in_use_reason({{7, "qemu-nbd"}, {9, ""}}), "the file is in use by processes 7 (qemu-nbd), 9");
}

TEST(ErrorText, EveryLibraryCodeHasWords) {
  // The fallback text marks a code that has no words. The bound is written out, so a library code
  // above 16 is covered only once it is raised.
  for (int code = 0; code <= 16; ++code) {
    if (code == 7) continue;  // never produced
    EXPECT_NE(dsktool::error_reason(code), "unknown error") << code;
  }
}

}  // namespace
