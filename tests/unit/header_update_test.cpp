// Header updates in place: which bytes change, in which order they are
// written, what is refused, and what a failing write leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "fixtures/library_env.h"

namespace {

using fx::Bytes;
using fx::Op;

// Byte offsets of fields in the stored header. Flags are a big-endian 32-bit value; the two
// digests take 16 bytes each and lie side by side, so the second ends at 76.
constexpr std::uint32_t kFlagsAt = 16;
constexpr std::uint32_t kMd5At = 44;
constexpr std::uint32_t kParentMd5At = 60;

// A parentless image of 12 blocks, two of them stored, md5 all 0x11.
Bytes plain_image(std::uint32_t flags = DISKIMAGE_FLAG_WRITABLE | DISKIMAGE_FLAG_MODIFIED) {
  // 2 x 3 x 8 = 48 sectors at 4 per block. Both WRITABLE and MODIFIED are set by default, which
  // lets the tests clear either one and see a real change.
  diskimage_header h = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 4, 2, 3, 8, flags, 0x11);
  fx::ImageBuilder b(h);
  b.add_raw(0, Bytes(4 * fx::kSector, 0xA0)).add_raw(7, Bytes(4 * fx::kSector, 0xA7));
  return b.build();
}

// The same image with a header 80 bytes long: the map starts at 80.
Bytes long_header_image() {
  diskimage_header h = fx::make_header(DISKIMAGE_COMPRESSION_NONE, 4, 2, 3, 8,
                                       DISKIMAGE_FLAG_WRITABLE | DISKIMAGE_FLAG_MODIFIED, 0x11);
  // Set before the builder takes the header, so that the map and the data are laid out after 80
  // bytes instead of 76.
  h.length = 80;
  fx::ImageBuilder b(h);
  b.add_raw(3, Bytes(4 * fx::kSector, 0xA3));
  return b.build();
}

// digest(0) makes the all-zero value that the library refuses as a parent digest.
std::array<std::uint8_t, 16> digest(std::uint8_t fill) {
  std::array<std::uint8_t, 16> d;
  d.fill(fill);
  return d;
}

// Bytes [from, to) of `a` and `b` agree.
bool same_range(const Bytes &a, const Bytes &b, std::size_t from, std::size_t to) {
  // The sizes are checked first, so memcmp stays inside both buffers and a file that is too short
  // counts as different. The caller must pass from <= to, since the subtraction is unsigned.
  return a.size() >= to && b.size() >= to &&
         std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// Bytes in [from, to) are not compared at all; callers check the new values there themselves. A
// change of file size counts as a difference.
bool same_except(const Bytes &before, const Bytes &after, std::size_t from, std::size_t to) {
  return before.size() == after.size() && same_range(before, after, 0, from) &&
         same_range(before, after, to, before.size());
}

TEST(HeaderUpdate, ChangesOnlyTheFieldsItIsGiven) {
  const auto md5 = digest(0x5C);
  const auto parent = digest(0x77);
  struct Case {
    const char *what;
    diskimage_header_update update;
    std::size_t from, to;  // the only bytes allowed to change
  };
  // Flags and parent digest are not adjacent, so the range of the second row, 16 to 76, also spans
  // the md5 field, which that row leaves uncompared.
  const Case cases[] = {
      {"clear modified", {0, DISKIMAGE_FLAG_MODIFIED, nullptr, nullptr}, kFlagsAt, kFlagsAt + 4},
      {"set has-parent with parent md5",
       {DISKIMAGE_FLAG_HAS_PARENT, 0, nullptr, parent.data()}, kFlagsAt, kParentMd5At + 16},
      {"md5 only", {0, 0, md5.data(), nullptr}, kMd5At, kMd5At + 16},
      {"parent md5 only", {0, 0, nullptr, parent.data()}, kParentMd5At, kParentMd5At + 16},
  };
  for (const Case &c : cases) {
    fx::LibraryEnv env;
    env.fs.put("a.img", plain_image());
    // A copy taken before the update, since the file's own bytes are about to change.
    const Bytes before = env.fs.get("a.img");
    ASSERT_EQ(diskimage_update_header("a.img", &c.update), DISKIMAGE_ERR_NONE) << c.what;
    EXPECT_EQ(diskimage_last_error(), DISKIMAGE_ERR_NONE);
    const Bytes &after = env.fs.get("a.img");
    EXPECT_TRUE(same_except(before, after, c.from, c.to)) << c.what;
    // The order of setting and clearing does not matter here, because an update naming the same
    // bit in both masks is refused. Clearing MODIFIED, for instance, leaves just WRITABLE from the
    // image's two flags.
    const std::uint32_t want_flags =
        (fx::get_be32(before, kFlagsAt) | c.update.set_flags) & ~c.update.clear_flags;
    EXPECT_EQ(fx::get_be32(after, kFlagsAt), want_flags) << c.what;
    // A null digest pointer means that the field is left as it is, so there is no new value to
    // look for.
    if (c.update.md5 != nullptr) {
      EXPECT_EQ(std::memcmp(after.data() + kMd5At, md5.data(), 16), 0) << c.what;
    }
    if (c.update.parent_md5 != nullptr) {
      EXPECT_EQ(std::memcmp(after.data() + kParentMd5At, parent.data(), 16), 0) << c.what;
    }
    EXPECT_TRUE(env.ff.open_files().empty()) << c.what;
  }
}

TEST(HeaderUpdate, WritesOnlyWhatDiffersAndNothingForANoOp) {
  fx::LibraryEnv env;
  env.fs.put("a.img", plain_image());
  const auto same_md5 = digest(0x11);
  // WRITABLE is already set, HAS_PARENT is already clear and the md5 equals the stored 0x11 bytes,
  // so each part of the request is met before it starts.
  const diskimage_header_update noop{DISKIMAGE_FLAG_WRITABLE, DISKIMAGE_FLAG_HAS_PARENT,
                                     same_md5.data(), nullptr};
  // Cleared so that the count covers this one call.
  env.ff.clear_log();
  ASSERT_EQ(diskimage_update_header("a.img", &noop), DISKIMAGE_ERR_NONE);
  EXPECT_EQ(env.ff.count(Op::write), 0u);

  // Just the flags differ from the file now. The digest is passed again but matches, so a single
  // 4-byte write at offset 16 is expected.
  const diskimage_header_update flags{0, DISKIMAGE_FLAG_WRITABLE, same_md5.data(), nullptr};
  env.ff.clear_log();
  ASSERT_EQ(diskimage_update_header("a.img", &flags), DISKIMAGE_ERR_NONE);
  const auto writes = env.ff.transfers(Op::write, "a.img");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, kFlagsAt);
  EXPECT_EQ(writes[0].count, 4u);
}

TEST(HeaderUpdate, ClearsTheModifiedMarkOnlyAfterTheDigestAndSetsItBefore) {
  fx::LibraryEnv env;
  env.fs.put("a.img", plain_image());
  const auto md5 = digest(0x42);
  // The digest has to go first: if the update stops between the two writes, the image is still
  // marked as modified and its digest is not taken as current.
  const diskimage_header_update reseal{0, DISKIMAGE_FLAG_MODIFIED, md5.data(), nullptr};
  env.ff.clear_log();
  ASSERT_EQ(diskimage_update_header("a.img", &reseal), DISKIMAGE_ERR_NONE);
  auto writes = env.ff.transfers(Op::write, "a.img");
  // Asserted because the checks below index both writes.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].offset, kMd5At);
  EXPECT_EQ(writes[1].offset, kFlagsAt);

  // The first update left MODIFIED clear and the md5 at 0x42, so both fields differ again and two
  // writes are due. This time the mark comes first, so the file is already marked when its digest
  // changes.
  const auto other = digest(0x43);
  const diskimage_header_update mark{DISKIMAGE_FLAG_MODIFIED, 0, other.data(), nullptr};
  env.ff.clear_log();
  ASSERT_EQ(diskimage_update_header("a.img", &mark), DISKIMAGE_ERR_NONE);
  writes = env.ff.transfers(Op::write, "a.img");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].offset, kFlagsAt);
  EXPECT_EQ(writes[1].offset, kMd5At);
}

TEST(HeaderUpdate, KeepsAHeaderLengthOtherThan76AndTheImageStillOpens) {
  fx::LibraryEnv env;
  env.fs.put("long.img", long_header_image());
  const Bytes before = env.fs.get("long.img");
  const auto md5 = digest(0x9E);
  // Clears both flags that the image has, which is why the reopened header must show flags of 0.
  const diskimage_header_update u{0, DISKIMAGE_FLAG_MODIFIED | DISKIMAGE_FLAG_WRITABLE, md5.data(),
                                  nullptr};
  ASSERT_EQ(diskimage_update_header("long.img", &u), DISKIMAGE_ERR_NONE);
  const Bytes &after = env.fs.get("long.img");
  // The three ranges leave out just the flags and the md5, and so cover bytes 76 to 80 of the
  // longer header, the map and the block data as well.
  EXPECT_TRUE(same_range(before, after, 0, kFlagsAt));
  EXPECT_TRUE(same_range(before, after, kFlagsAt + 4, kMd5At));
  EXPECT_TRUE(same_range(before, after, kMd5At + 16, before.size()));
  // The header length is stored at offset 8 and must not be reset to 76.
  EXPECT_EQ(fx::get_be32(after, 8), 80u);

  diskimage_handle *h = diskimage_open("long.img", 0, nullptr);
  ASSERT_NE(h, nullptr) << diskimage_last_error();
  const diskimage_header *got = diskimage_get_header(h);
  EXPECT_EQ(got->flags, 0u);
  EXPECT_EQ(std::memcmp(got->md5, md5.data(), 16), 0);
  // Sectors 12 to 15 are block 3 at 4 sectors per block, the one block stored. Reading back 0xA3
  // shows that its map entry is still found from offset 80.
  EXPECT_EQ(fx::read_sectors(h, 12, 4), Bytes(4 * fx::kSector, 0xA3));
  diskimage_close(h);
}

TEST(HeaderUpdate, RefusalsWriteNothing) {
  const auto zero = digest(0);
  const auto some = digest(0x31);
  const diskimage_header_update clear_modified{0, DISKIMAGE_FLAG_MODIFIED, nullptr, nullptr};
  // One bit in both masks contradicts itself and is refused instead of letting one mask win.
  const diskimage_header_update both{DISKIMAGE_FLAG_WRITABLE, DISKIMAGE_FLAG_WRITABLE, nullptr,
                                     nullptr};
  // The file's own parent digest is zero too, so setting the flag would leave a parent that cannot
  // be identified.
  const diskimage_header_update parent_without_digest{DISKIMAGE_FLAG_HAS_PARENT, 0, nullptr,
                                                      nullptr};
  // The md5 given here is valid and differs from the stored one, so an update that wrote it before
  // checking the parent digest would show up in the log and in the content.
  const diskimage_header_update zero_parent_digest{DISKIMAGE_FLAG_HAS_PARENT, 0, some.data(),
                                                   zero.data()};
  Bytes not_image = plain_image();
  not_image[0] = 'X';
  // One byte short and without a signature. The expected error is a failed read, so the length
  // counts before the signature.
  const Bytes short_file(DISKIMAGE_HEADER_SIZE - 1, 0);
  struct Case {
    const char *what;
    const char *name;  // the file to update; "a.img" holds `content`
    Bytes content;
    const diskimage_header_update *update;
    diskimage_error code;
  };
  const Case cases[] = {
      {"no name", nullptr, plain_image(), &clear_modified, DISKIMAGE_ERR_CANNOT_OPEN},
      {"missing file", "missing.img", plain_image(), &clear_modified, DISKIMAGE_ERR_CANNOT_OPEN},
      {"no update", "a.img", plain_image(), nullptr, DISKIMAGE_ERR_BAD_ARGUMENT},
      {"bit set and cleared", "a.img", plain_image(), &both, DISKIMAGE_ERR_BAD_ARGUMENT},
      {"has-parent, zero parent md5", "a.img", plain_image(), &parent_without_digest,
       DISKIMAGE_ERR_BAD_ARGUMENT},
      {"zero parent md5 given", "a.img", plain_image(), &zero_parent_digest,
       DISKIMAGE_ERR_BAD_ARGUMENT},
      {"not an image", "a.img", not_image, &clear_modified, DISKIMAGE_ERR_NOT_AN_IMAGE},
      {"shorter than a header", "a.img", short_file, &clear_modified, DISKIMAGE_ERR_READ_FAILED},
  };
  for (const Case &c : cases) {
    fx::LibraryEnv env;
    // Stored even for the rows that name no file or another one, so that the checks below can show
    // it untouched in each case.
    env.fs.put("a.img", c.content);
    env.ff.clear_log();
    EXPECT_EQ(diskimage_update_header(c.name, c.update), c.code) << c.what;
    EXPECT_EQ(diskimage_last_error(), c.code) << c.what;
    // The log catches a write even if it put back the same bytes, which the content comparison
    // below could not see.
    EXPECT_EQ(env.ff.count(Op::write), 0u) << c.what;
    EXPECT_EQ(env.fs.get("a.img"), c.content) << c.what;
    // Opening for an update must not create the file it fails to find.
    EXPECT_FALSE(env.fs.exists("missing.img")) << c.what;
    EXPECT_TRUE(env.ff.open_files().empty()) << c.what;
  }
}

TEST(HeaderUpdate, NeedsOpenReadAndWriteOperations) {
  // Installs the in-memory files directly, because this test replaces the file interface itself.
  fx::MemFs fs;
  fs.install();
  fs.put("a.img", plain_image());
  const diskimage_header_update u{0, DISKIMAGE_FLAG_MODIFIED, nullptr, nullptr};
  for (int missing = 0; missing < 3; ++missing) {
    // Starts from the complete set in each round, so exactly one operation is missing at a time.
    diskimage_file_interface ops = fx::MemFs::interface();
    if (missing == 0) ops.open = nullptr;
    if (missing == 1) ops.read = nullptr;
    if (missing == 2) ops.write = nullptr;
    diskimage_set_file_interface(&ops);
    // A missing write has to be noticed up front, before part of the header has changed.
    EXPECT_EQ(diskimage_update_header("a.img", &u), DISKIMAGE_ERR_NO_FILE_INTERFACE) << missing;
    EXPECT_EQ(fs.get("a.img"), plain_image());
  }
  // Puts the complete interface back, since the last round left one without write in place.
  fs.install();
}

TEST(HeaderUpdate, FailingTransfersNeverLeaveAStaleDigestLookingCurrent) {
  const auto md5 = digest(0x6D);
  const auto parent = digest(0x70);
  // Changes both digests and clears the mark, so a failure can fall before, between or after the
  // digest writes.
  const diskimage_header_update reseal{0, DISKIMAGE_FLAG_MODIFIED, md5.data(), parent.data()};
  fx::LibraryEnv env;
  for (Op op : {Op::open, Op::read, Op::write}) {
    // The sweep passes 0 for the run in which nothing fails, and otherwise the number of the call
    // that fails.
    const std::size_t calls = env.ff.sweep(op, [&](std::size_t n) {
      // Written anew each time, because a run may have changed part of the header before it
      // failed.
      env.fs.put("a.img", plain_image());
      const diskimage_error rc = diskimage_update_header("a.img", &reseal);
      const Bytes &f = env.fs.get("a.img");
      const bool modified = (fx::get_be32(f, kFlagsAt) & DISKIMAGE_FLAG_MODIFIED) != 0;
      const bool md5_new = std::memcmp(f.data() + kMd5At, md5.data(), 16) == 0;
      const bool parent_new = std::memcmp(f.data() + kParentMd5At, parent.data(), 16) == 0;
      if (n == 0) {
        EXPECT_EQ(rc, DISKIMAGE_ERR_NONE);
        EXPECT_TRUE(!modified && md5_new && parent_new);
      } else {
        // The error has to name the kind of operation that failed, whichever of its calls it was.
        const diskimage_error want = op == Op::open   ? DISKIMAGE_ERR_CANNOT_OPEN
                                     : op == Op::read ? DISKIMAGE_ERR_READ_FAILED
                                                      : DISKIMAGE_ERR_WRITE_FAILED;
        EXPECT_EQ(rc, want) << fx::op_name(op) << " " << n;
        // Clearing the mark is the last write, so it must still be set after a failure at any
        // point, that write included. The digests may be old or new by then, so they are not
        // checked.
        EXPECT_TRUE(modified) << "mark cleared though the update failed: " << fx::op_name(op)
                              << " " << n;
      }
      EXPECT_TRUE(env.ff.open_files().empty()) << fx::op_name(op) << " " << n;
    });
    // With no calls of this kind the sweep would have tested no failure and passed without proving
    // anything.
    EXPECT_GE(calls, 1u) << fx::op_name(op);
  }
}

}  // namespace
