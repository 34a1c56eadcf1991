// Sector writes: each block a call touches is stored once.
//
// A call is cut into jobs, one per block it touches, taken in batches of
// bounded size.  The blocks it covers whole may come deflated already
// (whole_block_forms.h).  For each batch: the blocks are gathered and
// merged on the calling thread (a block written whole is neither gathered
// nor copied: it is deflated from the caller's buffer), the ones without a
// form yet deflated in parallel on the library's workers (zlib images), and
// stored in block order on the calling thread through the journal
// (journal.h), each as soon as it is deflated.  Uncompressed images are
// stored the same way, copy-on-write, so that no sector is ever overwritten
// in place.  A call that goes fast (write_form.h) deflates nothing: its
// blocks are stored raw (zeros in the zero form) and noted in the handle's
// fast set.  The call returns when every store it made is in the file.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "diskimage/block_compressor.h"
#include "diskimage/block_store.h"
#include "diskimage/chain_read.h"
#include "diskimage/handle.h"
#include "diskimage/journal.h"
#include "diskimage/library_state.h"
#include "diskimage/sector_transfer.h"
#include "diskimage/whole_block_forms.h"
#include "diskimage/write_workers.h"

namespace diskimage {
namespace {

constexpr uint32_t kSector = DISKIMAGE_SECTOR_SIZE;
// Block bytes merged and deflated at once, at most (plus as much again for
// the deflated forms).
constexpr size_t kBatchBytes = size_t{16} << 20;

// One block of a call.
struct block_job {
  uint32_t block = 0;
  uint32_t k = 0;      // the call's first sector in this block, counted from the call's start
  uint32_t at = 0;     // that sector's place in the block
  uint32_t n = 0;      // sectors of the call in this block
  // The block's new contents: the caller's sectors themselves when the call
  // covers the block whole, else `merged`, the gathered block with the
  // call's sectors merged in (kept in the cache once stored).
  const uint8_t *block_data = nullptr;
  std::shared_ptr<uint8_t[]> merged;
  block_form form;                  // its stored form, once encoded
  bool encoded = false;
  std::vector<uint8_t> out;         // room for the deflated form made here
  diskimage_error rc = DISKIMAGE_ERR_NONE;
};

class call_writer {
 public:
  call_writer(diskimage_handle &h, const uint8_t *src, const whole_block_forms *early)
      : h_(h), src_(src), early_(early), fast_(early != nullptr && early->fast()) {}

  // Plans the jobs of sectors from `k` on (at most `count` - k), up to the
  // batch size or the first sector that cannot be written (its code in
  // `stop`).  Returns the sector after the last job.
  uint32_t plan(uint32_t first, uint32_t count, uint32_t k, diskimage_error &stop) {
    jobs_.clear();
    stop = DISKIMAGE_ERR_NONE;
    const uint32_t per_block = h_.header.block_size;
    size_t bytes = 0;
    while (k < count && bytes < kBatchBytes) {
      if (stop = check_transfer(src_, first, k); stop) break;
      const uint32_t s = first + k;
      const uint32_t b = s / per_block;
      if (b >= h_.header.total_blocks) {
        stop = DISKIMAGE_ERR_SECTOR_BEYOND_END;
        break;
      }
      block_job job;
      job.block = b;
      job.k = k;
      job.at = s % per_block;
      job.n = static_cast<uint32_t>(
          std::min<uint64_t>({count - k, per_block - job.at, uint64_t{UINT32_MAX} - s + 1}));
      jobs_.push_back(std::move(job));
      k += jobs_.back().n;
      bytes += h_.block_bytes();
    }
    return k;
  }

  // Runs the planned jobs: each is stored as soon as it and every job
  // before it is encoded, while the workers encode the later ones.  On
  // failure `failed_k` is the first sector of the job that failed; every
  // job before it is stored.
  diskimage_error run(uint32_t &failed_k) {
    const size_t gathered = gather();
    diskimage_error failed = DISKIMAGE_ERR_NONE;
    const auto store_next = [&](size_t j) {
      block_job &job = jobs_[j];
      if (job.rc == DISKIMAGE_ERR_NONE) job.rc = store(job);
      if (job.rc == DISKIMAGE_ERR_NONE) return true;
      h_.cache->erase(job.block);
      failed_k = job.k;
      failed = job.rc;
      return false;
    };
    if (h_.header.compression == DISKIMAGE_COMPRESSION_ZLIB) {
      const bool all_encoded = std::all_of(jobs_.begin(), jobs_.begin() + gathered,
                                           [](const block_job &job) { return job.encoded; });
      if (all_encoded) {
        store_all(gathered, failed, failed_k);
      } else {
        const std::vector<uint8_t> &zero = zero_form(h_);
        run_in_order(gathered, [&](size_t j) { encode(jobs_[j], zero); }, store_next);
      }
    } else {
      store_all(gathered, failed, failed_k);
    }
    // A job past the gathered ones failed to gather: it is the first not
    // stored.
    if (failed == DISKIMAGE_ERR_NONE && gathered < jobs_.size()) store_next(gathered);
    return failed;
  }

 private:
  // Merges the call's sectors into every job's block, gathering the rest
  // of it unless the job covers it whole (the chain behind the handle
  // held shared meanwhile, and let go before anything is stored).  Stops
  // at the first block that cannot be gathered; returns how many jobs are
  // ready.
  size_t gather() {
    const uint32_t bytes = h_.block_bytes();
    std::optional<ancestors_shared> chain;
    for (size_t j = 0; j < jobs_.size(); ++j) {
      block_job &job = jobs_[j];
      const uint8_t *sectors = src_ + size_t{job.k} * kSector;
      if (job.n == h_.header.block_size) {
        job.block_data = sectors;
        if (const block_form *form = early_ != nullptr ? early_->find(job.block) : nullptr) {
          job.form = *form;
          job.encoded = true;
        }
        continue;
      }
      job.merged = std::make_shared_for_overwrite<uint8_t[]>(bytes);
      if (!chain) chain.emplace(&h_);
      if (gather_block(h_, job.block, std::span<uint8_t>(job.merged.get(), bytes)) != DISKIMAGE_ERR_NONE) {
        job.rc = DISKIMAGE_ERR_READ_FAILED;
        return j;
      }
      std::memcpy(job.merged.get() + size_t{job.at} * kSector, sectors, size_t{job.n} * kSector);
      job.block_data = job.merged.get();
    }
    return jobs_.size();
  }

  // Deflates one job's block (zlib images) unless it came deflated, or
  // gives its fast form: the all-zero block's form for zeros.
  void encode(block_job &job, const std::vector<uint8_t> &zero) {
    if (job.encoded) return;
    const uint32_t bytes = h_.block_bytes();
    if (fast_) {
      job.form = fast_form(zero, std::span<const uint8_t>(job.block_data, bytes));
      return;
    }
    job.out.resize(bytes);
    job.rc = encode_block(h_.write_deflate, zero, std::span<const uint8_t>(job.block_data, bytes),
                          job.out, job.form);
  }

  // Stores the first `count` jobs, all encoded (or raw), in one pass through the
  // journal; on failure sets `failed` and `failed_k` as run() does.
  void store_all(size_t count, diskimage_error &failed, uint32_t &failed_k) {
    std::vector<block_store_item> items(count);
    for (size_t j = 0; j < count; ++j) items[j] = {jobs_[j].block, stored_form(jobs_[j])};
    size_t stored = 0;
    const diskimage_error rc = journal_store_blocks(h_, items, stored);
    for (size_t j = 0; j < stored; ++j) settle_cache(jobs_[j]);
    if (rc == DISKIMAGE_ERR_NONE) return;
    h_.cache->erase(jobs_[stored].block);
    failed_k = jobs_[stored].k;
    failed = rc;
  }

  std::span<const uint8_t> stored_form(const block_job &job) {
    if (job.form.zero) return zero_form(h_);
    if (job.form.length != 0) return std::span<const uint8_t>(job.form.data, job.form.length);
    return std::span<const uint8_t>(job.block_data, h_.block_bytes());
  }

  // A merged block is cached, as partial writes and reads of the same
  // block tend to follow; a block written whole only leaves the cache.
  // The handle notes whether the block is now stored fast.
  void settle_cache(block_job &job) {
    h_.fast_blocks.note_store(job.block, fast_ && !job.form.zero);
    if (job.merged)
      h_.cache->insert(job.block, std::move(job.merged));
    else
      h_.cache->erase(job.block);
  }

  diskimage_error store(block_job &job) {
    if (diskimage_error rc = journal_store(h_, job.block, stored_form(job)); rc) return rc;
    settle_cache(job);
    return DISKIMAGE_ERR_NONE;
  }

  diskimage_handle &h_;
  const uint8_t *src_;
  const whole_block_forms *early_;
  const bool fast_;  // the call stores its blocks fast
  std::vector<block_job> jobs_;
};

}  // namespace

uint32_t write_sectors_locked(diskimage_handle &h, uint32_t first, uint32_t count,
                              const uint8_t *src, diskimage_error &rc,
                              const whole_block_forms *early) {
  rc = DISKIMAGE_ERR_NONE;
  if (early != nullptr && early->fast()) {
    try {
      h.fast_blocks.prepare(h.header.total_blocks);
    } catch (const std::bad_alloc &) {
      rc = DISKIMAGE_ERR_NO_MEMORY;
      return 0;
    }
  }
  call_writer call(h, src, early);
  for (uint32_t k = 0; k < count;) {
    diskimage_error stop = DISKIMAGE_ERR_NONE;
    uint32_t failed_k = 0;
    uint32_t next;
    try {
      next = call.plan(first, count, k, stop);
      rc = call.run(failed_k);
    } catch (const std::bad_alloc &) {
      rc = DISKIMAGE_ERR_NO_MEMORY;
      return k;
    }
    if (rc != DISKIMAGE_ERR_NONE) return failed_k;
    if (stop != DISKIMAGE_ERR_NONE) {
      rc = stop;
      return next;
    }
    k = next;
  }
  return count;
}

}  // namespace diskimage

using namespace diskimage;

extern "C" uint32_t diskimage_write(diskimage_handle *handle, uint32_t first, uint32_t count,
                                    const void *buffer) {
  if (count == 0) return 0;
  std::shared_lock list(open_list_lock());
  if (!is_live(handle)) {
    set_last_error(DISKIMAGE_ERR_BAD_ARGUMENT);
    return 0;
  }
  const auto *src = static_cast<const uint8_t *>(buffer);
  whole_block_forms early;
  early.make(*handle, first, count, src);
  wait_for_journal_room(*handle);
  std::lock_guard<std::mutex> store(handle->store_mutex);
  diskimage_error rc = DISKIMAGE_ERR_NONE;
  const uint32_t done = write_sectors_locked(*handle, first, count, src, rc, &early);
  set_last_error(rc);
  return done;
}
