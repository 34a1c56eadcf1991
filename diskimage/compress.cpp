// Whole-image compression: a raw sector dump becomes a finished image in
// one sequential pass.  The source is read in whole blocks, every block
// read goes into the MD5 of the image data, blocks the parent chain
// already reads the same are left out (chain_match.h), the others are
// compressed with the run's codec and stored in block order, and the header
// is finally rewritten with the digest.  diskimage_compress() is the
// options call with zlib level 9 and its parent compared block for block.
//
// With more than one thread the deflate work runs on a pool of workers
// while this thread reads, digests and places the blocks in order, so the
// file is byte-identical to the single-threaded run.  Every call of the
// host's file operations and of the progress callback stays on the calling
// thread.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "diskimage/block_compressor.h"
#include "diskimage/block_store.h"
#include "diskimage/chain_match.h"
#include "diskimage/compress_pool.h"
#include "diskimage/handle.h"
#include "diskimage/library_state.h"
#include "diskimage/usable_processors.h"
#include "diskimage/zero_form.h"
#include "md5/md5.h"

namespace diskimage {
namespace {

struct handle_closer {
  void operator()(diskimage_handle *h) const { diskimage_close(h); }
};
using handle_owner = std::unique_ptr<diskimage_handle, handle_closer>;

// What one run is asked to do.  `link` is the parent the new image is
// opened with; `compare` the chain its blocks are compared with, nearest
// first (empty: every block read is stored).
struct run_settings {
  const char *source = nullptr;
  // A source the host serves itself (diskimage_compress_from()), in place
  // of the file `source`.
  diskimage_source_fn read = nullptr;
  void *read_user = nullptr;
  uint64_t source_offset = 0;
  const char *destination = nullptr;
  const diskimage_header *templ = nullptr;
  diskimage_handle *link = nullptr;
  std::span<diskimage_handle *const> compare;
  unsigned threads = 1;
  compressor_choice codec;
  diskimage_compress_progress_fn progress = nullptr;
  void *progress_user = nullptr;
};

// The resources of one run, closed in reverse order of declaration:
// destination, then parent (when the run opened it), then source.
struct run_resources {
  file_owner source;
  handle_owner parent;
  handle_owner destination;
};

// Reports progress at most once per 45/91 s (the original platform's clock
// ran at 91 ticks a second and the check was "more than 45 ticks").  The
// ratio is that of the output written for blocks 0 .. i - 1: the parallel
// run places every block below i before it reports, so both runs report
// what the single-threaded run would.
class progress_throttle {
 public:
  progress_throttle(diskimage_compress_progress_fn callback, void *user)
      : callback_(callback), user_(user) {}

  // True when a report is due before block i; restarts the interval.
  bool due() {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    if (now - last_ <= std::chrono::duration<int64_t, std::ratio<45, 91>>(1)) return false;
    last_ = now;
    return true;
  }

  // Reports block i; `end_of_data` is the output of the blocks before it.
  void report(uint32_t i, uint32_t block_bytes, uint64_t end_of_data) const {
    const uint64_t read_so_far = uint64_t{i} * block_bytes;
    if (callback_ == nullptr || read_so_far == 0) return;
    const uint64_t ratio = 100 - end_of_data * 100 / read_so_far;
    callback_(user_, i, static_cast<int32_t>(static_cast<uint32_t>(ratio)));
  }

 private:
  diskimage_compress_progress_fn callback_;
  void *user_;
  std::chrono::steady_clock::time_point last_{};
};

// Where the blocks come from: the source file, or the host's callback.
struct block_source {
  diskimage_file *file = nullptr;
  diskimage_source_fn read = nullptr;
  void *user = nullptr;

  // Reads up to one block at `position` into `block` and says how many
  // bytes came in `n`: 0 means the source has ended.  The part of the block
  // the source did not fill is zero.  A callback's failure is the run's.
  diskimage_error next(uint64_t position, std::vector<uint8_t> &block, uint32_t &n) const {
    const auto want = static_cast<uint32_t>(block.size());
    n = 0;
    if (read != nullptr) {
      if (diskimage_error rc = read(user, position, want, block.data(), &n); rc) return rc;
    } else {
      n = file_ops().read(file, position, want, block.data());
    }
    n = std::min(n, want);
    std::fill(block.begin() + n, block.end(), uint8_t{0});
    return DISKIMAGE_ERR_NONE;
  }
};

bool all_zero(const std::vector<uint8_t> &block) {
  return block.front() == 0 && std::memcmp(block.data(), block.data() + 1, block.size() - 1) == 0;
}

// The state one run's loops share.
struct run_state {
  diskimage_handle &dest;
  block_source source;
  md5_context &digest;
  chain_match &chain;
  block_compressor &compressor;
  progress_throttle throttle;
};

// The single-threaded loop.
diskimage_error pack_serial(run_state &run, uint64_t position) {
  diskimage_handle &dest = run.dest;
  const uint32_t bytes = dest.block_bytes();
  std::vector<uint8_t> block(bytes), out(bytes);
  for (uint32_t i = 0; i < dest.header.total_blocks; ++i, position += bytes) {
    uint32_t n = 0;
    if (diskimage_error rc = run.source.next(position, block, n); rc) return rc;
    if (n == 0) break;
    if (run.throttle.due()) run.throttle.report(i, bytes, dest.end_of_data);
    md5_update(&run.digest, block.data(), bytes);
    if (!run.chain.empty() && run.chain.same(i, block.data())) continue;
    std::span<const uint8_t> stored(block);
    if (dest.header.compression == DISKIMAGE_COMPRESSION_ZLIB) {
      uint32_t length = 0;
      if (diskimage_error rc = run.compressor.encode(block, out, length); rc) return rc;
      if (length != 0) stored = std::span<const uint8_t>(out.data(), length);
    }
    if (diskimage_error rc = place_block(dest, i, stored); rc) return rc;
  }
  return DISKIMAGE_ERR_NONE;
}

// The stored form of a collected slot; empty when the block is left out.
std::span<const uint8_t> stored_form(const compress_pool::slot &s,
                                     const std::vector<uint8_t> &zero_form) {
  using form = compress_pool::form;
  switch (s.kind) {
    case form::skipped:
      return {};
    case form::zero:
      return zero_form;
    case form::compressed:
      return std::span<const uint8_t>(s.out.data(), s.length);
    case form::raw:
      break;
  }
  return s.data;
}

// Blocks read but not yet placed, collected strictly in block order.  In
// the fresh image every block is appended at end of data; the stored forms
// are gathered into writes of about 256 KiB, and the map entries follow in
// runs of up to 1024, always after the data they point to.
class in_order_placer {
 public:
  static constexpr uint32_t kEntryRun = 1024;
  static constexpr size_t kDataRun = 256 * 1024;

  in_order_placer(compress_pool &pool, diskimage_handle &dest, const std::vector<uint8_t> &zero)
      : pool_(pool), dest_(dest), zero_(zero) {
    pending_.reserve(kDataRun + dest.block_bytes());
  }

  // Places every block below `limit`, waiting for those not ready when
  // `wait` is set, otherwise stopping at the first not ready.
  diskimage_error drain(uint32_t limit, bool wait) {
    while (next_ < limit) {
      compress_pool::slot &s = pool_.at(next_);
      if (wait)
        pool_.wait(s);
      else if (!pool_.ready(s))
        break;
      if (s.rc != DISKIMAGE_ERR_NONE) return s.rc;
      if (diskimage_error rc = append(s.index, stored_form(s, zero_)); rc) return rc;
      ++next_;
      if (next_ - entries_from_ == kEntryRun)
        if (diskimage_error rc = flush_entries(); rc) return rc;
    }
    return DISKIMAGE_ERR_NONE;
  }

  // Writes the data gathered so far, then the entries of every block
  // placed so far.
  diskimage_error flush_entries() {
    if (diskimage_error rc = flush_data(); rc) return rc;
    const uint32_t from = entries_from_;
    entries_from_ = next_;
    return write_map_entries(dest_, from, next_ - from);
  }

 private:
  diskimage_error append(uint32_t index, std::span<const uint8_t> stored) {
    if (stored.empty()) return DISKIMAGE_ERR_NONE;
    if (dest_.map[index].present()) {  // not a fresh block: place it as usual
      if (diskimage_error rc = flush_data(); rc) return rc;
      return place_data(dest_, index, stored);
    }
    if (pending_.empty()) pending_offset_ = dest_.end_of_data;
    dest_.map[index] = block_map_entry{dest_.end_of_data, static_cast<uint32_t>(stored.size())};
    dest_.end_of_data += stored.size();
    pending_.insert(pending_.end(), stored.begin(), stored.end());
    return pending_.size() >= kDataRun ? flush_data() : DISKIMAGE_ERR_NONE;
  }

  diskimage_error flush_data() {
    if (pending_.empty()) return DISKIMAGE_ERR_NONE;
    const diskimage_error rc = write_exact(dest_.file.get(), pending_offset_,
                                           static_cast<uint32_t>(pending_.size()), pending_.data());
    pending_.clear();
    return rc;
  }

  compress_pool &pool_;
  diskimage_handle &dest_;
  const std::vector<uint8_t> &zero_;
  uint32_t next_ = 0;
  uint32_t entries_from_ = 0;
  std::vector<uint8_t> pending_;  // stored forms not yet written ...
  uint64_t pending_offset_ = 0;   // ... which go here in the file
};

unsigned window_for(unsigned workers, uint32_t bytes) {
  // A few blocks in flight per worker, and never more than 48 MiB of slots.
  const uint64_t budget = uint64_t{48} << 20;
  const uint64_t cap = std::max<uint64_t>(2, budget / (uint64_t{2} * bytes));
  return static_cast<unsigned>(std::min<uint64_t>(uint64_t{workers} * 64, cap));
}

diskimage_error pack_parallel(run_state &run, uint64_t position, unsigned workers,
                              const compressor_choice &codec) {
  diskimage_handle &dest = run.dest;
  const uint32_t bytes = dest.block_bytes();

  // An all-zero block always has the same stored form: make it once.
  std::vector<uint8_t> zero_form;
  if (diskimage_error rc = make_zero_form(run.compressor, bytes, zero_form); rc) return rc;

  // With several workers the digest runs on a thread of its own, so that
  // this thread only reads, compares and writes.
  const bool digest_apart = workers >= 3;
  compress_pool pool(workers, bytes, window_for(workers, bytes));
  if (diskimage_error rc = pool.start(codec, digest_apart ? &run.digest : nullptr); rc) return rc;
  in_order_placer placer(pool, dest, zero_form);

  uint32_t i = 0;
  for (; i < dest.header.total_blocks; ++i, position += bytes) {
    compress_pool::slot &s = pool.at(i);
    if (i >= pool.window()) {
      if (diskimage_error rc = placer.drain(i - pool.window() + 1, true); rc) return rc;
      pool.wait_digested(s);
    }
    uint32_t n = 0;
    if (diskimage_error rc = run.source.next(position, s.data, n); rc) return rc;
    if (n == 0) break;
    if (run.throttle.due()) {
      // Rare (twice a second): waiting for the blocks in flight costs
      // little next to a ratio that trails the single-threaded one.
      if (diskimage_error rc = placer.drain(i, true); rc) return rc;
      run.throttle.report(i, bytes, dest.end_of_data);
    }
    if (!digest_apart) md5_update(&run.digest, s.data.data(), bytes);
    s.index = i;
    s.rc = DISKIMAGE_ERR_NONE;
    if (!run.chain.empty() && run.chain.same(i, s.data.data())) {
      s.kind = compress_pool::form::skipped;
      pool.publish(s, false);
    } else if (all_zero(s.data)) {
      s.kind = compress_pool::form::zero;
      pool.publish(s, false);
    } else {
      pool.publish(s, true);
    }
    if (diskimage_error rc = placer.drain(i + 1, false); rc) return rc;
  }
  pool.finish_digest(i);
  if (diskimage_error rc = placer.drain(i, true); rc) return rc;
  return placer.flush_entries();
}

// Deflating threads.  With n of them the calling thread only reads,
// compares and places (and digests, unless n >= 3 gives the digest a
// thread of its own); those jobs are light next to deflating.
unsigned threads_for(unsigned asked) {
  if (asked != 0) return asked;
  return usable_processors();
}

// Opens the source, after the refusals that need no file.
diskimage_error open_source(run_resources &r, const run_settings &settings) {
  if (file_ops().open == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  if ((settings.source == nullptr) == (settings.read == nullptr) || settings.destination == nullptr ||
      settings.templ == nullptr)
    return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (settings.read != nullptr) return DISKIMAGE_ERR_NONE;
  r.source = open_file(settings.source, "rb");
  if (!r.source) return DISKIMAGE_ERR_CANNOT_OPEN;
  if (file_ops().read == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  return DISKIMAGE_ERR_NONE;
}

diskimage_error pack_into(run_resources &r, const run_settings &settings) {
  const diskimage_header *templ = settings.templ;
  diskimage_header created = *templ;
  created.flags |= DISKIMAGE_FLAG_WRITABLE;
  if (diskimage_error rc = diskimage_create(settings.destination, &created); rc) return rc;
  r.destination.reset(diskimage_open(settings.destination, 1, settings.link));
  if (!r.destination) return DISKIMAGE_ERR_CANNOT_CREATE;

  std::unique_ptr<block_compressor> compressor;
  if (diskimage_error rc = make_block_compressor(settings.codec, compressor); rc) return rc;
  md5_context digest;
  md5_init(&digest);
  diskimage_handle &dest = *r.destination;
  chain_match chain(settings.compare, dest.header.block_size);
  const block_source source{r.source.get(), settings.read, settings.read_user};
  run_state run{dest, source, digest, chain, *compressor,
                progress_throttle(settings.progress, settings.progress_user)};
  const unsigned threads = threads_for(settings.threads);
  const diskimage_error rc = threads > 1 && dest.header.compression == DISKIMAGE_COMPRESSION_ZLIB && dest.header.total_blocks > 1
                                 ? pack_parallel(run, settings.source_offset, threads, settings.codec)
                                 : pack_serial(run, settings.source_offset);
  if (rc != DISKIMAGE_ERR_NONE) return rc;

  diskimage_header finished = dest.header;
  if ((templ->flags & DISKIMAGE_FLAG_WRITABLE) == 0) finished.flags &= ~DISKIMAGE_FLAG_WRITABLE;
  md5_final(finished.md5, &digest);
  return write_header(dest.file.get(), &finished);
}

// Runs one compression with its resources released, in order, before the
// code is recorded.  `open_parent` opens the wrapper's parent by name.
template <typename Prepare>
diskimage_error guarded_run(run_settings settings, Prepare &&open_parent) {
  diskimage_error rc;
  {
    run_resources resources;
    try {
      rc = open_source(resources, settings);
      if (rc == DISKIMAGE_ERR_NONE) rc = open_parent(resources, settings);
      if (rc == DISKIMAGE_ERR_NONE) rc = pack_into(resources, settings);
    } catch (const std::bad_alloc &) {
      rc = DISKIMAGE_ERR_NO_MEMORY;
    } catch (const std::system_error &) {
      rc = DISKIMAGE_ERR_NO_MEMORY;  // no thread could be started
    }
  }  // destination, parent and source are closed here, in that order
  set_last_error(rc);
  return rc;
}

// The printf-style callback of diskimage_compress(), behind the
// structured one.
void print_progress(void *user, uint32_t block, int32_t ratio) {
  const auto callback = *static_cast<const diskimage_progress_fn *>(user);
  callback("Compressing block %d... (ratio=%d%%)  \r", static_cast<int32_t>(block), ratio);
}

// The refusals of the options call, before anything is opened or created.
diskimage_error check_options(const diskimage_compress_options &o) {
  if (!choice_valid(compressor_choice{o.codec, o.level})) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (o.parent_count == 0) return DISKIMAGE_ERR_NONE;
  if (o.parents == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  for (uint32_t k = 0; k < o.parent_count; ++k)
    if (diskimage_get_header(o.parents[k]) == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (o.templ == nullptr) return DISKIMAGE_ERR_NONE;  // refused later, in the usual order
  const auto names = [](const diskimage_header &child, const diskimage_header &parent) {
    return (child.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0 &&
           std::memcmp(child.parent_md5, parent.md5, sizeof parent.md5) == 0;
  };
  if (!names(*o.templ, *diskimage_get_header(o.parents[0]))) return DISKIMAGE_ERR_WRONG_PARENT;
  for (uint32_t k = 0; k + 1 < o.parent_count; ++k)
    if (!names(*diskimage_get_header(o.parents[k]), *diskimage_get_header(o.parents[k + 1])))
      return DISKIMAGE_ERR_WRONG_PARENT;
  return DISKIMAGE_ERR_NONE;
}

}  // namespace
}  // namespace diskimage

extern "C" diskimage_error diskimage_compress(const char *source, uint32_t source_offset,
                                              const char *destination,
                                              const diskimage_header *templ, const char *parent,
                                              diskimage_progress_fn progress) {
  using namespace diskimage;
  run_settings settings;
  settings.source = source;
  settings.source_offset = source_offset;
  settings.destination = destination;
  settings.templ = templ;
  settings.threads = compress_threads();
  if (progress != nullptr) {
    settings.progress = print_progress;
    settings.progress_user = &progress;
  }
  diskimage_handle *compare[1] = {nullptr};
  const diskimage_error rc = guarded_run(settings, [&](run_resources &r, run_settings &s) {
    if (parent == nullptr) return DISKIMAGE_ERR_NONE;
    r.parent.reset(diskimage_open(parent, 0, nullptr));
    if (!r.parent) return DISKIMAGE_ERR_CANNOT_OPEN;
    s.link = r.parent.get();
    // The parent is compared block for block: only when it has the same
    // block size, and each block only with the parent's same block.
    if (r.parent->header.block_size == templ->block_size) {
      compare[0] = r.parent.get();
      s.compare = compare;
    }
    return DISKIMAGE_ERR_NONE;
  });
  return rc;
}

namespace diskimage {
namespace {

// The settings of the options calls, after their refusals.
diskimage_error options_run(const diskimage_compress_options *options, diskimage_source_fn read,
                            void *user) {
  if (options == nullptr) return set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  if (diskimage_error rc = check_options(*options); rc) return set_last_error(rc);
  run_settings settings;
  settings.source = options->source;
  settings.read = read;
  settings.read_user = user;
  settings.source_offset = options->source_offset;
  settings.destination = options->destination;
  settings.templ = options->templ;
  if (options->parent_count != 0) {
    settings.link = options->parents[0];
    settings.compare = std::span<diskimage_handle *const>(options->parents, options->parent_count);
  }
  settings.threads = options->threads;
  settings.codec = compressor_choice{options->codec, options->level};
  settings.progress = options->progress;
  settings.progress_user = options->progress_user;
  return guarded_run(settings, [](run_resources &, run_settings &) { return DISKIMAGE_ERR_NONE; });
}

}  // namespace
}  // namespace diskimage

extern "C" diskimage_error diskimage_compress_with_options(
    const diskimage_compress_options *options) {
  return diskimage::options_run(options, nullptr, nullptr);
}

extern "C" diskimage_error diskimage_compress_from(const diskimage_compress_options *options,
                                                   diskimage_source_fn read, void *user) {
  if (read == nullptr || (options != nullptr && options->source != nullptr))
    return diskimage::set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
  return diskimage::options_run(options, read, user);
}
