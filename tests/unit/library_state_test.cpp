// The library-wide state: the installed file operations and the last error.
#include <gtest/gtest.h>

#include "fixtures/library_env.h"

namespace {

using fx::Bytes;
using fx::Op;

TEST(LibraryState, InstalledTableIsCopied) {
  fx::LibraryEnv env;
  {
    // A table that dies right after installing it.
    diskimage_file_interface table = fx::MemFs::interface();
    diskimage_set_file_interface(&table);
    table = diskimage_file_interface{};
  }
  const diskimage_header t = fx::make_header(0, 8, 10, 4, 17);
  EXPECT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(env.fs.get("a.img").size(), 764u);
}

TEST(LibraryState, NullTableMakesCreateAndOpenFailWithoutFileAccess) {
  fx::LibraryEnv env;
  const diskimage_header t = fx::make_header(0, 8, 10, 4, 17);
  ASSERT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
  env.ff.clear_log();
  diskimage_set_file_interface(nullptr);
  EXPECT_EQ(diskimage_create("b.img", &t), DISKIMAGE_ERR_NO_FILE_INTERFACE);
  EXPECT_EQ(diskimage_open("a.img", 0, nullptr), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_NO_FILE_INTERFACE);
  EXPECT_EQ(diskimage_compress("a.img", 0, "c.img", &t, nullptr, nullptr),
            DISKIMAGE_ERR_NO_FILE_INTERFACE);
  EXPECT_TRUE(env.ff.calls().empty());
}

// A table with open but without read or write: the header codec refuses
// with 1 instead of calling a null operation, and the file is closed.
TEST(LibraryState, MissingReadOrWriteOperation) {
  fx::LibraryEnv env;
  const diskimage_header t = fx::make_header(0, 8, 10, 4, 17);
  ASSERT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
  diskimage_file_interface table = fx::MemFs::interface();
  table.read = nullptr;
  diskimage_set_file_interface(&table);
  EXPECT_EQ(diskimage_open("a.img", 0, nullptr), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_NO_FILE_INTERFACE);
  EXPECT_EQ(env.fs.open_count(), 0u);
  table = fx::MemFs::interface();
  table.write = nullptr;
  diskimage_set_file_interface(&table);
  EXPECT_EQ(diskimage_create("b.img", &t), DISKIMAGE_ERR_NO_FILE_INTERFACE);
  EXPECT_EQ(env.fs.open_count(), 0u);
}

// Operations that only return a handle, a pointer or nothing leave the last
// error as it was when they succeed; close never touches it.
TEST(LibraryState, WhoWritesTheLastError) {
  fx::LibraryEnv env;
  const diskimage_header t = fx::make_header(0, 1, 4, 1, 1);
  ASSERT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
  diskimage_handle *h = diskimage_open("a.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(diskimage_open("missing.img", 0, nullptr), nullptr);
  ASSERT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_OPEN);
  EXPECT_NE(diskimage_get_header(h), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_OPEN);
  diskimage_close(nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_OPEN);
  diskimage_close(h);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_OPEN);
  diskimage_close(h);  // dead now
  diskimage_close_all();
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_CANNOT_OPEN);
  EXPECT_EQ(diskimage_get_header(h), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_get_header(nullptr), nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
  // A successful open resets the last error.
  h = diskimage_open("a.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_NONE);
  // Sector operations reset it per sector; a count of 0 does nothing.
  std::uint8_t buf[512];
  EXPECT_EQ(diskimage_read(h, 9, 1, buf), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_SECTOR_BEYOND_END);
  EXPECT_EQ(diskimage_read(nullptr, 0, 1, buf), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
  EXPECT_EQ(diskimage_write(nullptr, 0, 1, buf), 0u);
  EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_BAD_ARGUMENT);
}

// Drives a range of failures through every operation; none records 7.
TEST(LibraryState, NoOperationEverYieldsSeven) {
  fx::LibraryEnv env;
  const diskimage_header t = fx::make_header(1, 2, 4, 1, 1);
  std::vector<diskimage_error> seen;
  auto note = [&] { seen.push_back(diskimage_last_error()); };
  const std::size_t writes = env.ff.sweep(Op::write, [&](std::size_t) {
    diskimage_create("a.img", &t);
    note();
  });
  ASSERT_GT(writes, 0u);
  ASSERT_EQ(diskimage_create("a.img", &t), DISKIMAGE_ERR_NONE);
  std::uint8_t buf[1536] = {1};
  env.ff.sweep(Op::read, [&](std::size_t) {
    diskimage_handle *h = diskimage_open("a.img", 1, nullptr);
    note();
    diskimage_write(h, 0, 2, buf);
    note();
    diskimage_read(h, 0, 3, buf);
    note();
    diskimage_close(h);
  });
  env.ff.sweep(Op::write, [&](std::size_t) {
    diskimage_handle *h = diskimage_open("a.img", 1, nullptr);
    diskimage_write(h, 1, 2, buf);
    note();
    diskimage_close(h);
  });
  for (diskimage_error e : seen) EXPECT_NE(static_cast<int>(e), 7);
}

}  // namespace
