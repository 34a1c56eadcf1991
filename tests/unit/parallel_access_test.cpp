// Many threads on the library at once: readers sharing one handle (and a
// parent through its children), readers beside a writer, opens and closes
// beside reads, and the per-thread last error.  Every byte read is checked.
// These run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "fixtures/library_env.h"
#include "fixtures/test_data.h"

namespace {

using fx::Bytes;
using fx::Fill;

constexpr unsigned kThreads = 8;
constexpr std::uint32_t kBlockSize = 8;
constexpr std::uint32_t kBlocks = 96;
constexpr std::uint32_t kSectors = kBlocks * kBlockSize;

// Disk contents whose blocks differ: compressible, random and zero mixed.
Bytes disk_data(std::uint32_t seed) {
  Bytes disk;
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    const Fill f = b % 3 == 0 ? Fill::compressible : b % 3 == 1 ? Fill::random : Fill::zero;
    const Bytes block = fx::make_data(f, kBlockSize * 512, seed * 1000 + b);
    disk.insert(disk.end(), block.begin(), block.end());
  }
  return disk;
}

// A small random number generator per thread.
struct Rng {
  std::uint64_t x;
  std::uint32_t below(std::uint32_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<std::uint32_t>(x % n);
  }
};

template <typename Body>
void run_threads(unsigned n, Body body) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(body, t);
  for (std::thread &t : threads) t.join();
}

// Random runs, some crossing blocks, from every thread at once; with the
// default cache, a one-block cache (constant eviction) and none.
TEST(ParallelReads, ThreadsSharingOneHandleReadExactBytes) {
  for (std::uint32_t compression : {DISKIMAGE_COMPRESSION_NONE, DISKIMAGE_COMPRESSION_ZLIB}) {
    for (std::uint64_t cache : {std::uint64_t{DISKIMAGE_DEFAULT_CACHE_SIZE}, std::uint64_t{1}, std::uint64_t{0}}) {
      SCOPED_TRACE(std::to_string(compression) + " cache " + std::to_string(cache));
      fx::LibraryEnv env;
      const Bytes disk = disk_data(1);
      ASSERT_EQ(fx::pack_image(env.fs, "x.img",
                               fx::make_header(compression, kBlockSize, 1, 1, kSectors), disk),
                DISKIMAGE_ERR_NONE);
      diskimage_handle *h = diskimage_open("x.img", 0, nullptr);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(diskimage_set_cache_size(h, cache), DISKIMAGE_ERR_NONE);
      std::atomic<unsigned> wrong{0};
      run_threads(kThreads, [&](unsigned t) {
        Rng rng{0x9E3779B97F4A7C15ull + t};
        Bytes buf(24 * 512);
        for (int k = 0; k < 400; ++k) {
          const std::uint32_t count = 1 + rng.below(24);
          const std::uint32_t first = rng.below(kSectors - count + 1);
          if (diskimage_read(h, first, count, buf.data()) != count ||
              diskimage_last_error() != DISKIMAGE_ERR_NONE ||
              std::memcmp(buf.data(), disk.data() + std::size_t{first} * 512,
                          std::size_t{count} * 512) != 0)
            ++wrong;
        }
      });
      EXPECT_EQ(wrong.load(), 0u);
    }
  }
}

// Children of one parent, each read by its own threads: the parent's blocks
// come through the parent's shared cache, each child's own from its file.
TEST(ParallelReads, ChildrenReadThroughOneParentAtOnce) {
  fx::LibraryEnv env;
  const Bytes base = disk_data(2);
  const diskimage_header pt = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBlockSize, 1, 1, kSectors);
  ASSERT_EQ(fx::pack_image(env.fs, "p.img", pt, base), DISKIMAGE_ERR_NONE);
  diskimage_handle *p = diskimage_open("p.img", 0, nullptr);
  ASSERT_NE(p, nullptr);
  constexpr unsigned kChildren = 3;
  std::vector<diskimage_handle *> children;
  std::vector<Bytes> expected;
  for (unsigned c = 0; c < kChildren; ++c) {
    diskimage_header ct = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBlockSize, 1, 1, kSectors,
                                          DISKIMAGE_FLAG_WRITABLE, static_cast<std::uint8_t>(c + 1));
    fx::link_parent(ct, *diskimage_get_header(p));
    std::string name = std::to_string(c);  // "c<N>.img", built without a GCC 12 -O3 false -Wrestrict
    name.insert(name.begin(), 'c');
    name += ".img";
    ASSERT_EQ(diskimage_create(name.c_str(), &ct), DISKIMAGE_ERR_NONE);
    diskimage_handle *h = diskimage_open(name.c_str(), 1, p);
    ASSERT_NE(h, nullptr);
    Bytes mine = base;
    for (std::uint32_t b = c; b < kBlocks; b += 5) {  // every fifth block its own
      const Bytes block = fx::make_data(Fill::random, kBlockSize * 512, 77 + b + 100 * c);
      ASSERT_EQ(diskimage_write(h, b * kBlockSize, kBlockSize, block.data()), kBlockSize);
      std::memcpy(mine.data() + std::size_t{b} * kBlockSize * 512, block.data(), block.size());
    }
    children.push_back(h);
    expected.push_back(std::move(mine));
  }
  std::atomic<unsigned> wrong{0};
  run_threads(kThreads, [&](unsigned t) {
    const unsigned c = t % kChildren;
    Rng rng{12345u + t};
    Bytes buf(16 * 512);
    for (int k = 0; k < 300; ++k) {
      const std::uint32_t count = 1 + rng.below(16);
      const std::uint32_t first = rng.below(kSectors - count + 1);
      if (diskimage_read(children[c], first, count, buf.data()) != count ||
          std::memcmp(buf.data(), expected[c].data() + std::size_t{first} * 512,
                      std::size_t{count} * 512) != 0)
        ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0u);
}

// A writer rewrites whole blocks, each time with the next generation of its
// contents, while readers read blocks: a reader must see one generation of a
// block whole, never a mix and never anything else.  The writer flushes
// often, so that the bytes of older generations are freed and written over
// while the readers go on.  At the end the file holds the last generation
// everywhere.
TEST(ParallelReadWrite, ReadersNeverSeeAHalfWrittenBlock) {
  for (std::uint32_t compression : {DISKIMAGE_COMPRESSION_NONE, DISKIMAGE_COMPRESSION_ZLIB}) {
    SCOPED_TRACE(compression);
    fx::LibraryEnv env;
    constexpr std::uint32_t kGenerations = 6;
    auto contents = [](std::uint32_t b, std::uint32_t g) {
      Bytes block(kBlockSize * 512);
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(g * 16 + (b + i / 512) % 16);
      return block;
    };
    const diskimage_header t = fx::make_header(compression, kBlockSize, 1, 1, kSectors);
    ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
    diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> done{false};
    std::atomic<unsigned> wrong{0}, writer_failures{0};
    std::thread writer([&] {
      for (std::uint32_t g = 1; g <= kGenerations; ++g) {
        // Several blocks per call, so that a call stores several blocks.
        for (std::uint32_t b = 0; b < kBlocks; b += 4) {
          Bytes run;
          for (std::uint32_t k = 0; k < 4; ++k) {
            const Bytes block = contents(b + k, g);
            run.insert(run.end(), block.begin(), block.end());
          }
          if (diskimage_write(h, b * kBlockSize, 4 * kBlockSize, run.data()) != 4 * kBlockSize)
            ++writer_failures;
          if (b % 12 == 8 && diskimage_flush(h) != DISKIMAGE_ERR_NONE) ++writer_failures;
        }
      }
      done = true;
    });
    run_threads(kThreads - 1, [&](unsigned r) {
      Rng rng{777u + r};
      Bytes buf(kBlockSize * 512);
      // A block never goes back to an older generation once seen.
      std::vector<std::uint32_t> seen(kBlocks, 0);
      while (!done) {
        const std::uint32_t b = rng.below(kBlocks);
        // The whole block, or all of it but its last sector: a part goes
        // through the block cache.
        const std::uint32_t n = kBlockSize - rng.below(2);
        buf.resize(n * 512);
        if (diskimage_read(h, b * kBlockSize, n, buf.data()) != n) {
          ++wrong;
          continue;
        }
        const auto holds = [&](const Bytes &block) { return std::equal(buf.begin(), buf.end(), block.begin()); };
        std::uint32_t generation = 0;  // not yet written: zeros
        if (buf != Bytes(buf.size(), 0)) {
          generation = kGenerations + 1;
          for (std::uint32_t g = 1; g <= kGenerations && generation > kGenerations; ++g)
            if (holds(contents(b, g))) generation = g;
        }
        if (generation > kGenerations || generation < seen[b]) ++wrong;
        else seen[b] = generation;
      }
    });
    writer.join();
    EXPECT_EQ(writer_failures.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
    for (std::uint32_t b = 0; b < kBlocks; ++b)
      ASSERT_EQ(fx::read_sectors(h, b * kBlockSize, kBlockSize), contents(b, kGenerations)) << b;
    diskimage_close(h);
    h = diskimage_open("x.img", 0, nullptr);
    ASSERT_NE(h, nullptr);
    for (std::uint32_t b = 0; b < kBlocks; ++b)
      ASSERT_EQ(fx::read_sectors(h, b * kBlockSize, kBlockSize), contents(b, kGenerations)) << b;
  }
}

// Writers sharing one handle, each over its own stripes of four blocks:
// whole-block runs (deflated before the handle is taken, in parallel) and
// a write of odd bytes across a stripe (merged under the handle), round
// after round.  Every block ends with its owner's last contents, through
// the handle and after reopening.
TEST(ParallelReadWrite, WritersSharingOneHandleKeepTheirOwnBlocks) {
  for (std::uint32_t compression : {DISKIMAGE_COMPRESSION_NONE, DISKIMAGE_COMPRESSION_ZLIB}) {
    SCOPED_TRACE(compression);
    fx::LibraryEnv env;
    constexpr std::uint32_t kStripe = 4, kRounds = 5;
    constexpr std::size_t kBlockBytes = kBlockSize * 512;
    const diskimage_header t = fx::make_header(compression, kBlockSize, 1, 1, kSectors);
    ASSERT_EQ(diskimage_create("x.img", &t), DISKIMAGE_ERR_NONE);
    diskimage_handle *h = diskimage_open("x.img", 1, nullptr);
    ASSERT_NE(h, nullptr);
    // What thread `w` leaves in its stripe `s` after round `g`.
    const auto stripe_bytes = [&](unsigned w, std::uint32_t s, std::uint32_t g) {
      Bytes bytes = fx::make_data(g % 2 ? Fill::compressible : Fill::random, kStripe * kBlockBytes,
                                  w * 100 + s * 10 + g);
      const Bytes odd = fx::make_data(Fill::random, kBlockBytes + 777, w + s + g);
      std::copy(odd.begin(), odd.end(), bytes.begin() + 1000);
      return bytes;
    };
    const std::uint32_t stripes = kBlocks / kStripe;
    std::atomic<unsigned> failures{0};
    run_threads(kThreads, [&](unsigned w) {
      for (std::uint32_t g = 1; g <= kRounds; ++g)
        for (std::uint32_t s = w; s < stripes; s += kThreads) {
          const Bytes bytes = stripe_bytes(w, s, g);
          const std::uint64_t at = std::uint64_t{s} * kStripe * kBlockBytes;
          if (diskimage_pwrite(h, bytes.data(), bytes.size(), at) != bytes.size()) ++failures;
          if (diskimage_pwrite(h, bytes.data() + 1000, kBlockBytes + 777, at + 1000) !=
              kBlockBytes + 777)
            ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0u);
    for (int reopened = 0; reopened < 2; ++reopened) {
      if (reopened) {
        diskimage_close(h);
        h = diskimage_open("x.img", 0, nullptr);
        ASSERT_NE(h, nullptr);
      }
      for (std::uint32_t s = 0; s < stripes; ++s) {
        Bytes seen(kStripe * kBlockBytes);
        ASSERT_EQ(diskimage_pread(h, seen.data(), seen.size(), std::uint64_t{s} * seen.size()),
                  seen.size());
        EXPECT_EQ(seen, stripe_bytes(s % kThreads, s, kRounds)) << "stripe " << s;
      }
    }
    diskimage_close(h);
  }
}

// Handles opened and closed by some threads while others read a long-lived
// handle of the same file: the open-image list stays consistent.
TEST(ParallelOpenClose, OpensAndClosesBesideReads) {
  fx::LibraryEnv env;
  const Bytes disk = disk_data(3);
  ASSERT_EQ(fx::pack_image(env.fs, "x.img",
                           fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBlockSize, 1, 1, kSectors),
                           disk),
            DISKIMAGE_ERR_NONE);
  diskimage_handle *shared = diskimage_open("x.img", 0, nullptr);
  ASSERT_NE(shared, nullptr);
  std::atomic<unsigned> wrong{0};
  run_threads(kThreads, [&](unsigned t) {
    Rng rng{99u + t};
    Bytes buf(8 * 512);
    for (int k = 0; k < 150; ++k) {
      diskimage_handle *h = shared;
      diskimage_handle *own = nullptr;
      if (t % 2 == 0) {
        own = diskimage_open("x.img", 0, nullptr);
        if (own == nullptr) {
          ++wrong;
          continue;
        }
        h = own;
      }
      const std::uint32_t first = rng.below(kSectors - 8);
      if (diskimage_read(h, first, 8, buf.data()) != 8 ||
          std::memcmp(buf.data(), disk.data() + std::size_t{first} * 512, buf.size()) != 0)
        ++wrong;
      diskimage_close(own);
    }
  });
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(env.fs.open_count(), 1u);
}

// Each thread sees the codes of its own calls only.
TEST(ParallelLastError, EachThreadKeepsItsOwn) {
  fx::LibraryEnv env;
  ASSERT_EQ(fx::pack_image(env.fs, "x.img",
                           fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, kBlockSize, 1, 1, kSectors),
                           disk_data(4)),
            DISKIMAGE_ERR_NONE);
  diskimage_handle *h = diskimage_open("x.img", 0, nullptr);
  ASSERT_NE(h, nullptr);
  std::atomic<unsigned> wrong{0};
  run_threads(kThreads, [&](unsigned t) {
    Bytes buf(512);
    for (int k = 0; k < 500; ++k) {
      if (t % 2 == 0) {
        // Beyond the end: 13 every time.
        if (diskimage_read(h, kSectors, 1, buf.data()) != 0 ||
            diskimage_last_error() != DISKIMAGE_ERR_SECTOR_BEYOND_END)
          ++wrong;
      } else if (diskimage_read(h, static_cast<std::uint32_t>(k) % kSectors, 1, buf.data()) != 1 ||
                 diskimage_last_error() != DISKIMAGE_ERR_NONE) {
        ++wrong;
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0u);
  // A thread that has made no call has no error of its own.
  diskimage_error fresh = DISKIMAGE_ERR_BAD_FILE;
  std::thread([&] { fresh = diskimage_last_error(); }).join();
  EXPECT_EQ(fresh, DISKIMAGE_ERR_NONE);
}

}  // namespace
